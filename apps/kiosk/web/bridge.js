// The page's end of the application bridge: commands answered through promises, events to
// listeners by name. Arguments and answers cross as JSON text.
const pending = new Map();
const listeners = new Map();
let nextId = 1;

const connected = new Promise((resolve) => {
  // qwebchannel.js is a classic script loaded before this module.
  new QWebChannel(qt.webChannelTransport, (channel) => {
    const bridge = channel.objects.bridge;
    bridge.answered.connect((id, ok, text) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(JSON.parse(text));
      else call.reject(new Error(text));
    });
    bridge.event.connect((name, payload) => {
      const value = JSON.parse(payload);
      for (const fn of listeners.get(name) ?? []) fn(value);
    });
    // Calls reach the application in order: events are let through before the first command.
    bridge.ready();
    resolve(bridge);
  });
});

export async function invoke(name, args = {}) {
  const bridge = await connected;
  const id = String(nextId++);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    bridge.invoke(id, name, JSON.stringify(args));
  });
}

export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}

// Hands `value` to this page's own listeners of `name`, as an event of the application would:
// the assistant's music and video actions reach the player this way.
export function emit(name, value) {
  for (const fn of listeners.get(name) ?? []) fn(value);
}

// For the pages' own tools and tests, which run outside the modules.
window.hvKiosk = Object.freeze({ invoke, on, connected: connected.then(() => true) });
