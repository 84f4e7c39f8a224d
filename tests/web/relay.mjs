// A WebSocket relay between the page and the real camera: everything passes
// both ways unchanged, and a test can slip its own frames to the page, as if
// the camera had sent them.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { WebSocket, WebSocketServer } = require('ws');

export class Relay {
  static async start(cameraPort) {
    const relay = new Relay();
    relay.pages = new Set();
    relay.server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
    await new Promise((resolve) => relay.server.once('listening', resolve));
    relay.port = relay.server.address().port;
    relay.server.on('connection', (page) => {
      const camera = new WebSocket(`ws://127.0.0.1:${cameraPort}/`, { perMessageDeflate: false });
      const early = [];
      relay.pages.add(page);
      camera.on('message', (data, isBinary) => page.readyState === WebSocket.OPEN && page.send(data, { binary: isBinary }));
      camera.on('open', () => early.splice(0).forEach(([d, b]) => camera.send(d, { binary: b })));
      page.on('message', (data, isBinary) => {
        if (camera.readyState === WebSocket.OPEN) camera.send(data, { binary: isBinary });
        else early.push([data, isBinary]);
      });
      const end = () => {
        relay.pages.delete(page);
        page.terminate();
        camera.terminate();
      };
      camera.on('close', end);
      camera.on('error', end);
      page.on('close', end);
      page.on('error', end);
    });
    return relay;
  }

  inject(data) {
    for (const page of this.pages) page.send(data, { binary: typeof data !== 'string' });
  }

  async close() {
    for (const page of this.pages) page.terminate();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
