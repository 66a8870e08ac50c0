// The bridge's HTTP front as a browser meets it, over real connections.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import { startBridge, rawRequest } from './support/bridge.mjs';

let bridge;
before(async () => { bridge = await startBridge(); });
after(async () => { await bridge.stop(); });

const request = (method, path, headers = {}) => rawRequest(bridge,
  `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`);

test('the page, its files and the info document, whatever the method', async () => {
  const page = await request('GET', '/');
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(page.headers['cache-control'], 'no-cache');
  assert.equal(page.headers['last-modified'], undefined);
  assert.match(page.headers.etag, /^"[0-9a-f]{16}"$/);
  assert.match(page.body.toString(), /<html/i);
  for (const path of ['/index.html', '/?x=1']) {
    assert.deepEqual((await request('GET', path)).body, page.body, path);
  }
  assert.deepEqual((await request('POST', '/')).body, page.body);

  const info = await request('POST', '/api/info');
  assert.equal(info.status, 200);
  assert.equal(info.headers['cache-control'], 'no-store');
  const text = info.body.toString();
  assert.ok(text.endsWith('}\n'));
  assert.deepEqual(Object.keys(JSON.parse(text)), ['app', 'ble', 'bridge', 'platform', 'transports', 'version', 'walk']);
  assert.equal(JSON.parse(text).walk, null);
  assert.deepEqual(JSON.parse(text).transports, ['pitpat', 'superun', 'deerrun', 'v1910']);

  const manifest = await request('GET', '/manifest.webmanifest');
  assert.equal(manifest.headers['content-type'], 'application/manifest+json');
  assert.equal(manifest.headers['cache-control'], undefined);
});

test('browsers that take gzip get the compressed page files, and revisits get 304', async () => {
  const { gunzipSync } = await import('node:zlib');
  const plain = await request('GET', '/app.js');
  const packed = await request('GET', '/app.js', { 'Accept-Encoding': 'gzip, deflate, br' });
  assert.equal(packed.status, 200);
  assert.equal(packed.headers['content-encoding'], 'gzip');
  assert.equal(packed.headers.vary, 'Accept-Encoding');
  assert.equal(packed.headers['content-length'], String(packed.body.length));
  assert.ok(packed.body.length < plain.body.length / 2);
  assert.deepEqual(gunzipSync(packed.body), plain.body);
  assert.notEqual(packed.headers.etag, plain.headers.etag);

  const revisit = await request('GET', '/app.js', { 'Accept-Encoding': 'gzip', 'If-None-Match': packed.headers.etag });
  assert.equal(revisit.status, 304);
  assert.equal(revisit.body.length, 0);
  assert.equal(revisit.headers.etag, packed.headers.etag);
  assert.equal(revisit.headers['cache-control'], 'no-cache');

  const head = await request('HEAD', '/app.js', { 'Accept-Encoding': 'gzip' });
  assert.equal(head.headers['content-length'], String(packed.body.length));
  const part = await request('GET', '/app.js', { 'Accept-Encoding': 'gzip', Range: 'bytes=0-9' });
  assert.equal(part.status, 206);
  assert.equal(part.headers['content-encoding'], undefined);
  assert.deepEqual(part.body, plain.body.subarray(0, 10));
});

test('HEAD gets the headers alone', async () => {
  const head = await request('HEAD', '/app.js');
  const get = await request('GET', '/app.js');
  assert.equal(head.status, 200);
  assert.equal(head.body.length, 0);
  assert.equal(head.headers['content-length'], String(get.body.length));
});

// Answers read one after the other from a kept-alive connection's bytes: a HEAD or a 304
// has no body whatever its Content-Length, and nothing may follow the last answer.
function splitAnswers(data, methods) {
  const answers = [];
  let at = 0;
  for (const method of methods) {
    const headEnd = data.indexOf('\r\n\r\n', at);
    assert.ok(headEnd >= 0, `answer ${answers.length + 1} of ${methods.length} is missing`);
    const [statusLine, ...lines] = data.subarray(at, headEnd).toString('latin1').split('\r\n');
    const headers = Object.fromEntries(lines.map((line) => {
      const i = line.indexOf(':');
      return [line.slice(0, i).toLowerCase(), line.slice(i + 1).trim()];
    }));
    const status = Number(statusLine.split(' ')[1]);
    const length = method === 'HEAD' || status === 304 ? 0 : Number(headers['content-length']);
    const body = data.subarray(headEnd + 4, headEnd + 4 + length);
    assert.equal(body.length, length, `the body of answer ${answers.length + 1} is cut short`);
    answers.push({ status, headers, body });
    at = headEnd + 4 + length;
  }
  assert.equal(data.length, at, 'bytes after the last answer');
  return answers;
}

test('a kept-alive connection answers a run of mixed requests, each whole and in order', async () => {
  const { gunzipSync } = await import('node:zlib');
  const { readFileSync } = await import('node:fs');
  const file = (name) => readFileSync(new URL(`../../web/${name}`, import.meta.url));
  const pageTag = (await request('GET', '/', { 'Accept-Encoding': 'gzip' })).headers.etag;
  const run = [
    ['GET', '/app.js', { 'Accept-Encoding': 'gzip' }],
    ['HEAD', '/style.css', {}],
    ['GET', '/', { 'Accept-Encoding': 'gzip', 'If-None-Match': pageTag }],
    ['GET', '/icon-192.png', { 'Accept-Encoding': 'gzip' }],
    ['GET', '/nothing', {}],
    ['HEAD', '/app.js', { 'Accept-Encoding': 'gzip' }],
    ['GET', '/app.js?v=2', {}],
    ['GET', '/style.css', { Range: 'bytes=0-3' }],
    ['GET', '/index.html', { Connection: 'close' }],
  ];
  const text = run.map(([method, path, headers]) => `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${
    Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`).join('');
  const socket = net.connect(bridge.port, '127.0.0.1');
  await once(socket, 'connect');
  socket.write(text);
  const chunks = [];
  socket.on('data', (d) => chunks.push(d));
  await once(socket, 'close');
  const [app, styleHead, page, icon, missing, appHead, appPlain, stylePart, index] =
    splitAnswers(Buffer.concat(chunks), run.map(([method]) => method));

  assert.equal(app.headers['content-encoding'], 'gzip');
  assert.deepEqual(gunzipSync(app.body), file('app.js'));
  assert.equal(app.headers.connection, undefined);
  assert.equal(styleHead.status, 200);
  assert.equal(styleHead.headers['content-length'], String(file('style.css').length));
  assert.equal(styleHead.headers['content-type'], 'text/css; charset=utf-8');
  assert.equal(page.status, 304);
  assert.equal(page.headers.etag, pageTag);
  assert.deepEqual(icon.body, file('icon-192.png'));
  assert.equal(icon.headers['content-encoding'], undefined);
  assert.equal(missing.status, 404);
  assert.equal(appHead.headers['content-length'], String(app.body.length));
  assert.equal(appHead.headers.etag, app.headers.etag);
  assert.deepEqual(appPlain.body, file('app.js'));
  assert.notEqual(appPlain.headers.etag, app.headers.etag);
  assert.equal(stylePart.status, 206);
  assert.deepEqual(stylePart.body, file('style.css').subarray(0, 4));
  assert.deepEqual(index.body, file('index.html'));
  assert.equal(index.headers.connection, 'close');
});

test('a first request that comes in pieces, and answers more than the socket takes at once, go through whole', async () => {
  const { readFileSync } = await import('node:fs');
  const style = readFileSync(new URL('../../web/style.css', import.meta.url));
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const socket = net.connect(bridge.port, '127.0.0.1');
  await once(socket, 'connect');
  socket.pause();  // nothing read until the bridge has written all it could: its socket fills up
  // The bridge reads half a header at once, then waits for the rest with the bytes it kept.
  socket.write('GET /style.css HTTP/1.1\r\nHo');
  await pause(100);
  // 400 answers of 32 kB, more than loopback's buffers hold: the later ones wait for room.
  const count = 400;
  socket.write('st: 127.0.0.1\r\n\r\n' + 'GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'.repeat(count - 2) +
    'GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
  await pause(200);
  const chunks = [];
  socket.on('data', (d) => chunks.push(d));
  socket.resume();
  await once(socket, 'close');
  const answers = splitAnswers(Buffer.concat(chunks), Array(count).fill('GET'));
  for (const [i, answer] of answers.entries()) {
    assert.equal(answer.status, 200, `answer ${i + 1}`);
    assert.ok(answer.body.equals(style), `the body of answer ${i + 1}`);
  }
});

test('unclean paths are redirected, unknown ones answered 404', async () => {
  const moved = await request('GET', '/x/../app.js?v=2');
  assert.equal(moved.status, 301);
  assert.equal(moved.headers.location, '/app.js?v=2');
  const escaped = await request('GET', '/%2e%2e/app.js');
  assert.equal(escaped.status, 301);
  assert.equal(escaped.headers.location, '/app.js');
  for (const path of ['/App.js', '/web/app.js', '/api/info/', '/nothing']) {
    const missing = await request('GET', path);
    assert.equal(missing.status, 404, path);
    assert.equal(missing.body.toString(), '404 page not found\n');
    assert.equal(missing.headers['x-content-type-options'], 'nosniff');
  }
});

test('ranges on a page file', async () => {
  const part = await request('GET', '/app.js', { Range: 'bytes=0-9' });
  assert.equal(part.status, 206);
  assert.equal(part.body.length, 10);
  const several = await request('GET', '/app.js', { Range: 'bytes=0-9,20-29' });
  assert.equal(several.status, 200);
  const outside = await request('GET', '/app.js', { Range: 'bytes=99999999-' });
  assert.equal(outside.status, 416);
  assert.match(outside.headers['content-range'], /^bytes \*\/\d+$/);
});

test('the running executable as a download, with its date', async () => {
  const file = await request('GET', '/ambla.exe');
  assert.equal(file.status, 200);
  assert.equal(file.headers['content-type'], 'application/octet-stream');
  assert.equal(file.headers['content-disposition'], 'attachment; filename="ambla"');
  assert.ok(file.body.length > 100000);
  assert.equal(file.body.subarray(0, 4).toString('latin1'), '\x7fELF');
  const again = await request('GET', '/ambla.exe', { 'If-Modified-Since': file.headers['last-modified'] });
  assert.equal(again.status, 304);
});

test('malformed requests are refused without stopping the bridge', async () => {
  const garbage = await rawRequest(bridge, 'this is not http\r\n\r\n');
  assert.equal(garbage.status, 400);
  const badEscape = await request('GET', '/%zz');
  assert.equal(badEscape.status, 400);
  // A client that never finishes its header is dropped after the header time limit
  // (10 s); meanwhile others are served.
  const slow = net.connect(bridge.port, '127.0.0.1');
  await once(slow, 'connect');
  slow.write('GET / HTTP/1.1\r\nHost: x\r\n');
  assert.equal((await request('GET', '/api/info')).status, 200);
  slow.destroy();
});
