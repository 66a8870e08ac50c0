// A treadmill behind the stand-in bridge: answers connect and disconnect with
// the bridge's state sequence, records writes, and answers status queries.
import { TRANSPORTS, buildStatus } from '../../../web/protocol.js';

const QUERY_HEX = '6a 05 fd f8 43';

export class BridgeTreadmill {
  /**
   * @param {import('./server.mjs').FakeBridge} bridge
   * @param {{transport?: string, name?: string, answerQueries?: boolean, connectError?: string, connectMs?: number}} options
   */
  constructor(bridge, { transport = 'superun', name = 'SUPERUN-T1', answerQueries = true, connectError = '', connectMs = 300 } = {}) {
    this.connectMs = connectMs;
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
    }
  }

  /** Sends the current status as a notification (bare, as the treadmill would). */
  notify(fields = {}) {
    Object.assign(this.status, fields);
    this.bridge.frame(buildStatus({ ...this.status, maxKmh: 6 }));
  }

  /** The link drops as the bridge's link watch reports it. */
  lose() {
    this.bridge.setState({ status: 'idle', transport: '', error: 'liaison perdue' });
    this.bridge.log('!', 'liaison Bluetooth perdue');
  }
}
