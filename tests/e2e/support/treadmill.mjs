// A treadmill behind the stand-in bridge: answers connect and disconnect with
// the bridge's state sequence, records writes, and answers status queries.
import { TRANSPORTS, buildStatus } from '../../../web/protocol.js';

const QUERY_HEX = '6a 05 fd f8 43';

export class BridgeTreadmill {
  /**
   * @param {import('./server.mjs').FakeBridge} bridge
   * @param {{transport?: string, name?: string, answerQueries?: boolean, followsOrders?: boolean, connectError?: string, connectMs?: number}} options
   *   followsOrders false: the belt ignores start and stop orders, the test moves it with notify().
   */
  constructor(bridge, { transport = 'superun', name = 'SUPERUN-T1', answerQueries = true, followsOrders = true, connectError = '', connectMs = 300 } = {}) {
    this.connectMs = connectMs;
    this.followsOrders = followsOrders;
    this.bridge = bridge;
    this.row = TRANSPORTS.find((t) => t.id === transport);
    this.name = name;
    this.answerQueries = answerQueries;
    this.connectError = connectError;
    this.status = { belt: 'stopped', speedKmh: 0, targetKmh: 0, distanceM: 0, steps: 0, kcal: 0, durationS: 0 };
    bridge.onMessage = (msg) => this.handle(msg);
  }

  handle(msg) {
    const b = this.bridge;
    if (msg.type === 'connect') {
      if (b.state.status === 'connected') {
        b.setState({});
        return;
      }
      b.setState({ status: 'scanning', device: '', address: '', transport: '', service: '', notify: '', write: '', error: '' });
      b.log('i', 'recherche d\'un tapis Bluetooth…');
      setTimeout(() => {
        if (this.connectError) {
          b.log('!', this.connectError);
          b.setState({ status: 'error', error: this.connectError });
          return;
        }
        b.setState({ status: 'connecting', device: this.name, address: 'C0:FF:EE:00:00:01' });
        b.setState({
          status: 'connected', transport: this.row.id, service: this.row.service, notify: this.row.notify, write: this.row.write,
        });
        b.log('i', `connecté — ${this.row.label}`);
      }, this.connectMs);
    } else if (msg.type === 'disconnect') {
      b.setState({ status: 'idle', device: '', address: '', transport: '', service: '', notify: '', write: '', error: '' });
      b.log('i', 'déconnecté');
    } else if (msg.type === 'write' && this.answerQueries && msg.data.endsWith(QUERY_HEX)) {
      this.notify();
    } else if (msg.type === 'write' && this.followsOrders) {
      this.onAction(msg.data);
    }
  }

  // An action frame (enveloped or bare): the belt follows start and stop, as the real one does.
  onAction(data) {
    const bytes = data.split(' ').map((h) => parseInt(h, 16));
    const frame = bytes[0] === 0x4d ? bytes.slice(4) : bytes;
    if (frame[0] !== 0x6a || frame.length !== 23) return;
    const speedKmh = ((frame[6] << 8) | frame[7]) / 1000;
    const kind = frame[12];
    if (kind === 0) this.notify({ belt: 'stopped', speedKmh: 0 });
    else if (kind === 4 && this.status.belt !== 'running') this.notify({ belt: 'running', speedKmh, targetKmh: speedKmh });
  }

  /** Sends the current status as a notification (bare, as the treadmill would). */
  notify(fields = {}) {
    Object.assign(this.status, fields);
    this.bridge.frame(buildStatus({ ...this.status, maxKmh: 6 }));
    if (this.bridge.walks) this.record();
  }

  // The bridge's recorder, as far as the page sees it: a walk opens on the first running status,
  // follows the treadmill's totals from there, and ends on a stopped one (kept past 20 s or 20 m).
  record() {
    const st = this.status;
    const b = this.bridge;
    if (st.belt === 'running' && !b.walk) {
      this.base = { ...st };
      const start = Date.now();
      b.walk = { id: `w${start}`, start, durationS: 0, distanceM: 0, steps: 0, kcal: 0, avgKmh: st.speedKmh, paused: false };
    }
    if (!b.walk) return;
    const gain = (f) => Math.max(0, st[f] - this.base[f]);
    const walk = {
      ...b.walk, durationS: gain('durationS'), distanceM: gain('distanceM'), steps: gain('steps'), kcal: gain('kcal'), paused: st.belt === 'paused',
    };
    if (st.belt !== 'stopped') {
      b.setWalk(walk);
      return;
    }
    const { paused: _paused, ...record } = walk;
    b.endWalk({ ...record, end: Date.now(), profile: [0, Math.round(walk.avgKmh * 10)] }, walk.durationS >= 20 || walk.distanceM >= 20);
  }

  /** The link drops as the bridge's link watch reports it. */
  lose() {
    this.bridge.setState({ status: 'idle', transport: '', error: 'liaison perdue' });
    this.bridge.log('!', 'liaison Bluetooth perdue');
  }
}
