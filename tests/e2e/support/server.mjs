// Static server for web/ in browser tests, with an optional stand-in bridge:
// /api/info and a WebSocket at /ws speaking the bridge's JSON messages, driven
// by the test. Each call listens on a fresh port, hence a fresh origin.
import http from 'node:http';
import crypto from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeWalkStore } from './walks.mjs';

export const WEB_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../web');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.webmanifest': 'application/manifest+json',
};

/**
 * @param {{bridge?: FakeBridge}} options
 * @returns {Promise<{url: string, close: () => Promise<void>}>}
 */
export async function startServer({ bridge = null } = {}) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (bridge && url.pathname === '/api/info') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(`${JSON.stringify(bridge.infoDocument())}\n`);
      return;
    }
    if (bridge?.walks && url.pathname.startsWith('/api/walks')) {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const { status, body } = bridge.walks.handle(req.method, req.url, req.headers, Buffer.concat(chunks).toString('utf8'));
      res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(body === null ? '' : JSON.stringify(body));
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(WEB_DIR, rel);
    if (!file.startsWith(WEB_DIR + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-cache' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found\n');
    }
  });
  server.on('upgrade', (req, socket) => {
    if (!bridge || new URL(req.url, 'http://x').pathname !== '/ws') {
      socket.destroy();
      return;
    }
    bridge.accept(req, socket);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => {
      bridge?.closeAll();
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}

/** Minimal RFC 6455 server side: text frames, ping, close. */
class WsPeer {
  constructor(socket, onText, onClose) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.open = true;
    socket.on('data', (chunk) => {
      this.buf = Buffer.concat([this.buf, chunk]);
      this.parse(onText);
    });
    const closed = () => {
      if (!this.open) return;
      this.open = false;
      onClose();
    };
    socket.on('close', closed);
    socket.on('error', closed);
  }

  parse(onText) {
    for (;;) {
      const b = this.buf;
      if (b.length < 2) return;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let len = b[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        off = 10;
      }
      const maskAt = off;
      if (masked) off += 4;
      if (b.length < off + len) return;
      const payload = Buffer.from(b.subarray(off, off + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= b[maskAt + (i % 4)];
      this.buf = b.subarray(off + len);
      if (opcode === 1) onText(payload.toString('utf8'));
      else if (opcode === 8) this.close();
      else if (opcode === 9) this.frame(0x0a, payload);
    }
  }

  frame(opcode, payload) {
    if (!this.open) return;
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | opcode, len])
      : len < 65536 ? Buffer.from([0x80 | opcode, 126, len >> 8, len & 0xff])
        : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const h = Buffer.alloc(8); h.writeBigUInt64BE(BigInt(len)); return h; })()]);
    this.socket.write(Buffer.concat([head, payload]));
  }

  sendText(text) { this.frame(0x01, Buffer.from(text, 'utf8')); }

  close() {
    if (!this.open) return;
    this.frame(0x08, Buffer.alloc(0));
    this.open = false;
    this.socket.end();
    this.socket.destroy();
  }
}

const EMPTY_STATE = {
  available: true, status: 'idle', device: '', address: '', transport: '', service: '', notify: '', write: '', error: '',
};

/**
 * The bridge as the page sees it: link state, hello/state/frame/log messages,
 * and every message received from pages. `onMessage` lets a test play the
 * treadmill side.
 */
export class FakeBridge {
  /**
   * @param {{available?: boolean, platform?: string, recordsWalks?: boolean}} options
   *   `recordsWalks`: the bridge keeps the walk history (api/walks, `walk` in its info and messages).
   */
  constructor({ available = true, platform = 'linux/amd64', recordsWalks = false } = {}) {
    this.platform = platform;
    this.state = { ...EMPTY_STATE, available };
    this.peers = new Set();
    this.received = [];
    this.onMessage = null;
    this.walks = recordsWalks ? new FakeWalkStore() : null;
    // The walk in progress as the bridge tells it, or null.
    this.walk = null;
  }

  infoDocument() {
    return {
      app: 'ambla', ble: this.state, bridge: true, platform: this.platform,
      transports: ['pitpat', 'superun', 'deerrun', 'v1910'], version: '1.2.0',
      ...(this.walks ? { walk: this.walk } : {}),
    };
  }

  /** The walk in progress changed (null: none). */
  setWalk(walk) {
    this.walk = walk;
    this.broadcast({ type: 'walk', walk });
  }

  /** The walk in progress ended as `record`; a kept one joins the history. */
  endWalk(record, kept = true) {
    this.walk = null;
    if (kept) this.walks.add(record);
    this.broadcast({ type: 'walkEnded', walk: record, kept });
  }

  accept(req, socket) {
    const key = req.headers['sec-websocket-key'];
    const acceptKey = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write([
      'HTTP/1.1 101 Switching Protocols', 'Upgrade: websocket', 'Connection: Upgrade',
      `Sec-WebSocket-Accept: ${acceptKey}`, '', '',
    ].join('\r\n'));
    const peer = new WsPeer(socket, (text) => {
      let msg;
      try { msg = JSON.parse(text); } catch { return; }
      this.received.push(msg);
      this.onMessage?.(msg, this);
    }, () => this.peers.delete(peer));
    this.peers.add(peer);
    peer.sendText(JSON.stringify({ type: 'hello', ble: this.state }));
    if (this.walks) peer.sendText(JSON.stringify({ type: 'walk', walk: this.walk }));
  }

  broadcast(msg) {
    const text = JSON.stringify(msg);
    for (const p of this.peers) p.sendText(text);
  }

  setState(fields) {
    this.state = { ...this.state, ...fields };
    this.broadcast({ type: 'state', ble: this.state });
  }

  frame(bytes) {
    this.broadcast({ type: 'frame', data: Buffer.from(bytes).toString('hex').replace(/(..)(?!$)/g, '$1 ') });
  }

  log(level, message) { this.broadcast({ type: 'log', level, message }); }

  writes() {
    return this.received.filter((m) => m.type === 'write').map((m) => m.data);
  }

  closeAll() {
    for (const p of [...this.peers]) p.close();
  }
}
