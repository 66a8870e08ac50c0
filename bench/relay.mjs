// The peer of the bridge's fan-out: the relay a hobbyist would write with Node's `ws`. Every
// browser gets every frame; a "write" is answered, like a treadmill answers a status query,
// by one status frame to everybody.
//   node bench/relay.mjs PORT
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2]);
const STATUS = '68 34 00 0f a0 0f a0 00 00 03 e8 00 00 00 00 00 05 dc 00 32 00 00 ea 60 00 1b 08 17 70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 b4 43';
const frame = JSON.stringify({ type: 'frame', data: STATUS });

const server = new WebSocketServer({ host: '127.0.0.1', port });
const clients = new Set();
server.on('connection', (ws) => {
  clients.add(ws);
  ws.send(JSON.stringify({ type: 'hello', ble: { available: true, status: 'connected' } }));
  ws.on('message', (data) => {
    let message;
    try { message = JSON.parse(data.toString()); } catch { return; }
    if (message.type === 'write') for (const c of clients) c.send(frame);
  });
  ws.on('close', () => clients.delete(ws));
  ws.on('error', () => {});
});
server.on('listening', () => console.log(`relay listening on ${port}`));
