'use strict';
// The auction protocol on uWebSockets.js (npm: @trufflesuite/uws-js-unofficial),
// broadcasting with its built-in publish/subscribe.

const uWS = require('@trufflesuite/uws-js-unofficial');
const { processBid, portFromArgs } = require('./auction');

// The package falls back to a pure-JS server when its native binary does not load;
// a figure from that fallback would not be this peer's.
if (!Object.keys(require.cache).some((path) => /uws_.*\.node$/.test(path))) {
  console.error('uws peer: the native uWebSockets binary did not load');
  process.exit(1);
}

const TOPIC = 'bids';
const decoder = new TextDecoder();

const app = uWS.App()
  .ws('/ws', {
    compression: uWS.DISABLED,
    maxPayloadLength: 512,
    idleTimeout: 60,
    sendPingsAutomatically: true,
    // About 256 update messages waiting: the client is closed.
    maxBackpressure: 256 * 128,
    closeOnBackpressureLimit: true,
    open: (ws) => {
      ws.subscribe(TOPIC);
    },
    message: (ws, message) => {
      const outcome = processBid(decoder.decode(message));
      if (outcome.error !== undefined) {
        ws.send(outcome.error, false);
        return;
      }
      app.publish(TOPIC, outcome.update, false);
    },
  })
  .get('/health', (res) => {
    res.writeHeader('Content-Type', 'text/plain; charset=utf-8').end('Velmora Online');
  })
  .any('/*', (res) => {
    res.writeStatus('404 Not Found').end();
  });

const port = portFromArgs();
app.listen('127.0.0.1', port, (listenSocket) => {
  if (!listenSocket) {
    console.error('uws peer: cannot listen on port ' + port);
    process.exit(1);
  }
  console.error('uws peer listening on ' + port);
});
