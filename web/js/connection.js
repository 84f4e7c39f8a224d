// The WebSocket to the camera, opened again by itself after a loss with a
// growing delay (0.5 s doubling to 10 s), so that a camera that restarts or
// comes back on the network is picked up without a reload.

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 10000;

export class Connection {
  constructor(url, handlers) {
    this.url = url;
    this.handlers = handlers; // {onOpen, onClose(retryMs), onText(text), onBinary(ArrayBuffer)}
    this.ws = null;
    this.delay = FIRST_DELAY_MS;
    this.timer = null;
    this.stopped = false;
  }

  get connected() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  open() {
    this.stopped = false;
    clearTimeout(this.timer);
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      this.handlers.onError?.(`cannot open ${this.url}: ${e.message}`);
      this.scheduleRetry();
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.delay = FIRST_DELAY_MS;
      this.handlers.onOpen();
    };
    ws.onmessage = (event) => {
      if (typeof event.data === 'string') this.handlers.onText(event.data);
      else this.handlers.onBinary(event.data);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (!this.stopped) this.scheduleRetry();
    };
    // An error is always followed by close, which does the retry.
    ws.onerror = () => {};
  }

  scheduleRetry() {
    const wait = this.delay;
    this.delay = Math.min(this.delay * 2, MAX_DELAY_MS);
    this.handlers.onClose(wait);
    this.timer = setTimeout(() => this.open(), wait);
  }

  send(object) {
    if (!this.connected) return false;
    this.ws.send(JSON.stringify(object));
    return true;
  }

  close() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.ws) this.ws.close();
    this.ws = null;
  }
}
