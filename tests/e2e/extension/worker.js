// Test-only service worker: the test calls these through the DevTools protocol and reads their
// results. The host name is the one the desktop registers.
const HOST = "app.mirq.host";

// Messages over one connectNative port, in order; resolves with the replies once each has one.
function exchange(messages) {
  return new Promise((resolve, reject) => {
    const port = chrome.runtime.connectNative(HOST);
    const replies = [];
    port.onMessage.addListener((reply) => {
      replies.push(reply);
      if (replies.length === messages.length) {
        port.disconnect();
        resolve(replies);
      }
    });
    port.onDisconnect.addListener(() => {
      const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected";
      reject(new Error(why));
    });
    for (const message of messages) port.postMessage(message);
  });
}

// One message with its own host process.
function sendOne(message) {
  return chrome.runtime.sendNativeMessage(HOST, message);
}
