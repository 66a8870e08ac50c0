// FIT activity file of walks on a treadmill (sport walking, sub-sport treadmill), the format
// Garmin Connect and Strava take in. Loaded by the page only when the person exports.
//
// Written here rather than vendored: a walk needs six message types, while Garmin's SDK carries
// a profile of about 1 MB for all of them. Each walk is one activity with one session, a lap per
// programme step (one lap for a walk without a programme) and a record per speed sample (time,
// distance, speed, cumulative strides). Steps are written as
// strides (two steps each), the unit FIT uses for foot sports: Garmin Connect shows them doubled.

import { lapsOf, trackOf } from './speed-profile.js';

const FIT_EPOCH_S = 631065600; // 1989-12-31T00:00:00Z, FIT's time zero.
const PROFILE_VERSION = 2132;

const MESG = { fileId: 0, session: 18, lap: 19, record: 20, event: 21, deviceInfo: 23, activity: 34 };
const SPORT_WALKING = 11;
const SUB_SPORT_TREADMILL = 1;
const FILE_ACTIVITY = 4;
const MANUFACTURER_DEVELOPMENT = 255;
const EVENT = { timer: 0, session: 8, lap: 9, activity: 26 };
const EVENT_TYPE = { start: 0, stop: 1, stopAll: 4 };

// Base types: [id byte, size, writer, invalid value].
const T = {
  enum: [0x00, 1, 'u8', 0xff],
  uint8: [0x02, 1, 'u8', 0xff],
  uint16: [0x84, 2, 'u16', 0xffff],
  uint32: [0x86, 4, 'u32', 0xffffffff],
  uint32z: [0x8c, 4, 'u32', 0],
};

const CRC_TABLE = [
  0x0000, 0xcc01, 0xd801, 0x1400, 0xf001, 0x3c00, 0x2800, 0xe401,
  0xa001, 0x6c00, 0x7800, 0xb401, 0x5000, 0x9c01, 0x8801, 0x4400,
];

/** FIT's CRC-16 over `bytes`. */
export function fitCrc(bytes, crc = 0) {
  for (const byte of bytes) {
    let tmp = CRC_TABLE[crc & 0xf];
    crc = (crc >> 4) & 0x0fff;
    crc = crc ^ tmp ^ CRC_TABLE[byte & 0xf];
    tmp = CRC_TABLE[crc & 0xf];
    crc = (crc >> 4) & 0x0fff;
    crc = crc ^ tmp ^ CRC_TABLE[(byte >> 4) & 0xf];
  }
  return crc;
}

/** Growable little-endian byte writer. */
class Bytes {
  constructor() {
    this.buf = new Uint8Array(1024);
    this.view = new DataView(this.buf.buffer);
    this.length = 0;
  }

  room(n) {
    if (this.length + n <= this.buf.length) return;
    const next = new Uint8Array(Math.max(this.buf.length * 2, this.length + n));
    next.set(this.buf);
    this.buf = next;
    this.view = new DataView(next.buffer);
  }

  u8(v) { this.room(1); this.view.setUint8(this.length, v); this.length += 1; }
  u16(v) { this.room(2); this.view.setUint16(this.length, v, true); this.length += 2; }
  u32(v) { this.room(4); this.view.setUint32(this.length, v, true); this.length += 4; }
  bytes() { return this.buf.slice(0, this.length); }
}

/** Messages of one file: definitions are written once per local type, before its first data. */
class FitWriter {
  constructor() {
    this.out = new Bytes();
    this.locals = new Map();
  }

  // fields: [[fieldNumber, typeName, value], …]; a value out of range or missing is written invalid.
  message(name, fields) {
    const global = MESG[name];
    const signature = fields.map(([num, type]) => `${num}:${type}`).join(',');
    let local = this.locals.get(name);
    if (!local || local.signature !== signature) {
      const number = local ? local.number : this.locals.size;
      if (number > 15) throw new Error('too many local message types');
      local = { number, signature };
      this.locals.set(name, local);
      this.out.u8(0x40 | number);
      this.out.u8(0); // reserved
      this.out.u8(0); // little endian
      this.out.u16(global);
      this.out.u8(fields.length);
      for (const [num, type] of fields) {
        this.out.u8(num);
        this.out.u8(T[type][1]);
        this.out.u8(T[type][0]);
      }
    }
    this.out.u8(local.number);
    for (const [, type, value] of fields) {
      const [, size, writer, invalid] = T[type];
      const max = 2 ** (size * 8) - 1;
      const v = Number.isFinite(value) ? Math.round(value) : invalid;
      this.out[writer](v >= 0 && v <= max ? v : invalid);
    }
  }

  /** The whole file: header with its CRC, the messages, the file CRC. */
  file() {
    const data = this.out.bytes();
    const header = new Bytes();
    header.u8(14);
    header.u8(0x20); // protocol 2.0
    header.u16(PROFILE_VERSION);
    header.u32(data.length);
    for (const c of '.FIT') header.u8(c.charCodeAt(0));
    header.u16(fitCrc(header.bytes().subarray(0, 12)));
    const file = new Uint8Array(14 + data.length + 2);
    file.set(header.bytes(), 0);
    file.set(data, 14);
    const crc = fitCrc(file.subarray(0, 14 + data.length));
    file[file.length - 2] = crc & 0xff;
    file[file.length - 1] = crc >> 8;
    return file;
  }
}

const fitTime = (ms) => Math.floor(ms / 1000) - FIT_EPOCH_S;

/** One walk as a FIT activity file. */
export function encodeFit(walk, { timeZoneOffsetMin = new Date(walk.start).getTimezoneOffset() } = {}) {
  const track = trackOf(walk);
  const start = fitTime(walk.start);
  const duration = Math.max(0, Math.round(Number(walk.durationS) || 0));
  const endTs = start + Math.max(duration, track[track.length - 1].t);
  const distance = Math.max(0, Number(walk.distanceM) || 0);
  const strides = Math.round((Number(walk.steps) || 0) / 2);
  const kcal = Math.max(0, Number(walk.kcal) || 0);
  const avgMs = duration > 0 ? distance / duration : (Number(walk.avgKmh) || 0) / 3.6;
  const maxMs = Math.max(avgMs, ...track.map((p) => p.kmh / 3.6));
  const cadence = duration > 0 ? (strides / duration) * 60 : NaN;

  const w = new FitWriter();
  w.message('fileId', [
    [0, 'enum', FILE_ACTIVITY],
    [1, 'uint16', MANUFACTURER_DEVELOPMENT],
    [2, 'uint16', 1],
    [3, 'uint32z', (Math.floor(walk.start / 1000) >>> 0) || 1],
    [4, 'uint32', start],
  ]);
  w.message('deviceInfo', [
    [253, 'uint32', start],
    [0, 'uint8', 0],
    [2, 'uint16', MANUFACTURER_DEVELOPMENT],
    [4, 'uint16', 1],
  ]);
  w.message('event', [[253, 'uint32', start], [0, 'enum', EVENT.timer], [1, 'enum', EVENT_TYPE.start]]);
  for (const p of track) {
    w.message('record', [
      [253, 'uint32', start + p.t],
      [5, 'uint32', p.distanceM * 100],
      [6, 'uint16', (p.kmh / 3.6) * 1000],
      [19, 'uint32', Math.round(p.steps / 2)],
    ]);
  }
  w.message('event', [[253, 'uint32', endTs], [0, 'enum', EVENT.timer], [1, 'enum', EVENT_TYPE.stopAll]]);
  const laps = lapsOf(walk);
  for (const [i, lap] of laps.entries()) {
    // The last lap runs to the walk's end, as the session does.
    const lapEnd = i === laps.length - 1 ? endTs : start + lap.endS;
    const seconds = lapEnd - (start + lap.startS);
    const share = distance > 0 ? lap.distanceM / distance : duration > 0 ? seconds / duration : 1;
    const lapStrides = Math.round(lap.steps / 2);
    w.message('lap', [
      [254, 'uint16', i],
      [253, 'uint32', lapEnd],
      [0, 'enum', EVENT.lap],
      [1, 'enum', EVENT_TYPE.stop],
      [2, 'uint32', start + lap.startS],
      [7, 'uint32', seconds * 1000],
      [8, 'uint32', seconds * 1000],
      [9, 'uint32', lap.distanceM * 100],
      [10, 'uint32', lapStrides],
      [11, 'uint16', kcal * share],
      [13, 'uint16', seconds > 0 ? (lap.distanceM / seconds) * 1000 : avgMs * 1000],
      [14, 'uint16', (lap.maxKmh / 3.6) * 1000],
      [17, 'uint8', seconds > 0 ? (lapStrides / seconds) * 60 : NaN],
      [25, 'enum', SPORT_WALKING],
      [39, 'enum', SUB_SPORT_TREADMILL],
    ]);
  }
  w.message('session', [
    [254, 'uint16', 0],
    [253, 'uint32', endTs],
    [0, 'enum', EVENT.session],
    [1, 'enum', EVENT_TYPE.stop],
    [2, 'uint32', start],
    [7, 'uint32', duration * 1000],
    [8, 'uint32', duration * 1000],
    [9, 'uint32', distance * 100],
    [10, 'uint32', strides],
    [11, 'uint16', kcal],
    [5, 'enum', SPORT_WALKING],
    [6, 'enum', SUB_SPORT_TREADMILL],
    [14, 'uint16', avgMs * 1000],
    [15, 'uint16', maxMs * 1000],
    [18, 'uint8', cadence],
    [25, 'uint16', 0],
    [26, 'uint16', laps.length],
  ]);
  w.message('activity', [
    [253, 'uint32', endTs],
    [0, 'uint32', duration * 1000],
    [1, 'uint16', 1],
    [2, 'enum', 0], // manual
    [3, 'enum', EVENT.activity],
    [4, 'enum', EVENT_TYPE.stop],
    [5, 'uint32', endTs - timeZoneOffsetMin * 60],
  ]);
  return w.file();
}
