// The device tab: the place's devices as the IoT service lists them, switched from the screen,
// and the place's manual routines with what each will change. Every text from outside (names,
// kinds, the service's errors) goes in as text, never as markup. A routine goes back to the
// application exactly as it came, so that the run can check that what was shown is what runs.
import { invoke } from './bridge.js';
import { el, line, showState, unsetState } from './dom.js';
import { shownKind } from './kinds.js';

const section = el('devices');
const deviceList = el('device-list');
const deviceState = el('devices-state');
const deviceRetry = el('devices-retry');
const routineList = el('routine-list');
const routineState = el('routines-state');
const routineRetry = el('routines-retry');
// The device states change behind the screen's back: re-read while the tab is open.
const refreshMs = 30 * 1000;
// A place may hold thousands of devices: their cards are made in slices this long, so the page
// keeps answering the application while it draws.
const sliceMs = 8;
const blockCount = 200;
const attachCount = 1000;

// What the screen offers per kind: a button's label and the control arguments it sends.
// Positions run as the routines' do: 0 is an open blind, a closed louver, a folded awning.
const onOff = [['켜기', { switch: 'ON' }], ['끄기', { switch: 'OFF' }]];
const controls = {
  PC: onOff,
  LIGHT: onOff,
  SWITCH: onOff,
  MOOD_LIGHT: onOff,
  HEATING_BENCH: onOff,
  BEAM_PROJECTOR: onOff,
  AIR_CONDITIONER: onOff,
  VENTILATION_FAN: onOff,
  BLIND: [['열기', { position: 0 }], ['닫기', { position: 100 }]],
  LOUVER: [['열기', { position: 100 }], ['닫기', { position: 0 }]],
  AWNING: [['펼치기', { position: 100 }], ['접기', { position: 0 }]],
  DOOR_LOCK: [['잠그기', { lock: 'LOCK' }], ['열기', { lock: 'UNLOCK' }]],
};

const isText = (v) => typeof v === 'string';
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// An item the tab can show: an object with a text id. The application logs the others.
const readable = (item) => isObject(item) && isText(item.id);

// The state the service reports, in the few words the screen knows for it.
const lockWords = new Map([['LOCKED', '잠김'], ['LOCK', '잠김'], ['UNLOCKED', '열림'], ['UNLOCK', '열림']]);
function stateText(state) {
  if (!isObject(state)) return '';
  const words = [];
  if (state.switch === 'ON') words.push('켜짐');
  if (state.switch === 'OFF') words.push('꺼짐');
  if (typeof state.position === 'number') words.push(`위치 ${state.position}%`);
  if (lockWords.has(state.lock)) words.push(lockWords.get(state.lock));
  return words.join(' · ');
}

// Per device id: the last control's outcome ({text, tone}) and the button under way, kept
// across re-reads.
const notes = new Map();
const busy = new Map();

// The cards as drawn, by device id (a second item of the same id gets a key of its own), and
// their elements in the order shown.
let cards = new Map();
let shownItems = [];

const nameOf = (device) => (isText(device.name) && device.name !== '' ? device.name : '(이름 없음)');
const kindOf = (device) => (isText(device.kind) ? device.kind : '');

function paintNote(card) {
  const note = notes.get(card.id);
  card.result.textContent = note ? note.text : '';
  card.result.dataset.tone = note ? note.tone : '';
}

function paintBusy(card) {
  const pressed = busy.get(card.id);
  card.buttons.forEach((button, i) => {
    button.disabled = pressed !== undefined;
    if (pressed === i) button.setAttribute('aria-busy', 'true');
    else button.removeAttribute('aria-busy');
  });
}

function fill(card, device) {
  card.name.textContent = nameOf(device);
  card.kindWord.textContent = shownKind(card.kind);
  card.state.textContent = stateText(device.state);
}

function makeCard(device) {
  const id = device.id;
  const kind = kindOf(device);
  const item = document.createElement('li');
  item.className = 'device card';
  item.dataset.id = id;
  const text = document.createElement('div');
  text.className = 'device-text';
  const head = document.createElement('div');
  head.className = 'device-head';
  const card = {
    id,
    kind,
    item,
    name: line('h3', 'device-name', ''),
    kindWord: line('span', 'device-kind', ''),
    state: line('p', 'device-state', ''),
    result: line('p', 'device-result note', ''),
    buttons: [],
    drawn: '',
  };
  head.append(card.name, card.kindWord);
  text.append(head, card.state);
  // What became of the last press, between the device's state and its buttons.
  item.append(text, card.result);
  const offered = Object.hasOwn(controls, kind) ? controls[kind] : undefined;
  if (offered) {
    const row = document.createElement('div');
    row.className = 'device-controls';
    offered.forEach(([label, args], i) => {
      const button = line('button', 'btn device-control', label);
      button.type = 'button';
      button.addEventListener('click', () => control(id, args, i));
      card.buttons.push(button);
      row.appendChild(button);
    });
    item.appendChild(row);
  } else {
    item.appendChild(line('p', 'device-note', '화면에서 바꿀 수 없는 기기입니다.'));
  }
  paintNote(card);
  paintBusy(card);
  return card;
}

function cardsOf(id) {
  const out = [];
  for (const card of cards.values()) if (card.id === id) out.push(card);
  return out;
}

async function control(id, args, pressed) {
  busy.set(id, pressed);
  const say = (text, tone) => {
    notes.set(id, { text, tone });
    // The list may have been drawn anew meanwhile: the note goes to the device's card now shown.
    for (const card of cardsOf(id)) paintNote(card);
  };
  for (const card of cardsOf(id)) paintBusy(card);
  say('보내고 있습니다…', 'busy');
  try {
    await invoke('iot_control', { deviceId: id, args });
    say('보냈습니다.', 'success');
    section.dataset.control = 'sent';
  } catch (e) {
    say(e.message, 'error');
    section.dataset.control = 'failed';
  } finally {
    busy.delete(id);
    for (const card of cardsOf(id)) paintBusy(card);
  }
  showDevices();
}

// Gives the page's other work (the application's answers and events) its turn.
const turns = new MessageChannel();
const waiting = [];
turns.port1.onmessage = () => waiting.shift()?.();
const pause = () => new Promise((resolve) => {
  waiting.push(resolve);
  turns.port2.postMessage(0);
});

// The cards of `devices` in their order: a card already shown is kept and changed in place
// where its device changed; new ones are made off the screen in slices; the list changes, in
// one step, only when its cards or their order do. False when a newer read took over meanwhile.
async function draw(devices, read) {
  const next = new Map();
  const order = [];
  let slice = performance.now();
  for (const device of devices) {
    if (performance.now() - slice > sliceMs) {
      await pause();
      if (read !== devicesRead) return false;
      slice = performance.now();
    }
    let key = device.id;
    for (let n = 2; next.has(key); n++) key = `${device.id}\n${n}`;
    const drawn = `${nameOf(device)}\n${kindOf(device)}\n${stateText(device.state)}`;
    let card = cards.get(key);
    if (card === undefined || card.kind !== kindOf(device)) card = makeCard(device);
    if (card.drawn !== drawn) {
      fill(card, device);
      card.drawn = drawn;
    }
    next.set(key, card);
    order.push(card.item);
  }
  cards = next;
  let same = shownItems.length === order.length;
  for (let i = 0; same && i < order.length; i++) same = shownItems[i] === order[i];
  if (same) return true;
  // The cards go in blocks, each laid out only when it comes near the screen: a change of the
  // list lays out what is shown, not the whole place.
  const fragment = document.createDocumentFragment();
  for (let at = 0; at < order.length; at += blockCount) {
    const block = document.createElement('ul');
    block.className = 'device-block';
    const items = order.slice(at, at + blockCount);
    for (const item of items) block.appendChild(item);
    block.style.containIntrinsicSize = `auto ${blockHeight(items.length)}px`;
    fragment.appendChild(block);
  }
  deviceList.replaceChildren(fragment);
  shownItems = order;
  return true;
}

// About how high a block of `n` cards is, until it has been laid out once: cards at least
// 290 px wide, about 248 px high, 16 px apart, as devices.css lays them out.
function blockHeight(n) {
  const width = deviceList.clientWidth;
  const columns = width > 0 ? Math.max(1, Math.floor((width + 16) / (290 + 16))) : 3;
  const rows = Math.ceil(n / columns);
  return rows * 248 + (rows - 1) * 16;
}

function clearDevices() {
  deviceList.replaceChildren();
  cards = new Map();
  shownItems = [];
}

// A failed read in the words of the tab: a service not set up, else the failure and its reason.
function showFailure(box, retry, what, message) {
  const view = unsetState(message);
  if (view) showState(box, 'unset', view[0], view[1]);
  else showState(box, 'failed', `${what} 읽지 못했습니다`, message);
  retry.hidden = view !== null;
  return view ? 'unset' : 'failed';
}

let devicesRead = 0;
async function showDevices() {
  const read = ++devicesRead;
  if (section.dataset.devices !== 'shown') {
    showState(deviceState, 'loading', '기기 목록을 읽고 있습니다');
    deviceRetry.hidden = true;
    section.dataset.devices = 'loading';
  }
  let items;
  try {
    items = await invoke('iot_devices');
  } catch (e) {
    if (read !== devicesRead) return;
    clearDevices();
    section.dataset.problem = showFailure(deviceState, deviceRetry, '기기 목록을', e.message);
    section.dataset.devices = 'failed';
    return;
  }
  if (read !== devicesRead) return;
  const devices = Array.isArray(items) ? items.filter(readable) : [];
  section.dataset.drawing = String(devices.length);
  const drawn = await draw(devices, read);
  if (read === devicesRead) delete section.dataset.drawing;
  if (!drawn) return;
  if (devices.length === 0) showState(deviceState, 'empty', '이 공간에 등록된 기기가 없습니다', '기기가 등록되면 여기에 나타납니다.');
  else showState(deviceState, 'none');
  deviceRetry.hidden = true;
  delete section.dataset.problem;
  section.dataset.devices = 'shown';
  section.dataset.count = String(devices.length);
}

let running = false;

function routineItem(routine) {
  const item = document.createElement('li');
  item.className = 'routine';
  item.dataset.id = routine.id;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = routine.favorite ? 'btn secondary routine-run favorite' : 'btn secondary routine-run';
  button.appendChild(line('span', 'routine-name', routine.name));
  for (const device of routine.devices) {
    for (const said of device.says) {
      const row = document.createElement('span');
      row.className = 'routine-device';
      row.appendChild(line('span', 'routine-device-name', device.name));
      row.appendChild(line('span', 'routine-says', said));
      button.appendChild(row);
    }
  }
  const result = line('p', 'routine-result note', '');
  button.addEventListener('click', () => run(routine, button, result));
  item.append(button, result);
  return item;
}

// One run at a time from this screen; the application refuses a second one anyway.
async function run(routine, pressed, result) {
  if (running) return;
  running = true;
  for (const button of routineList.querySelectorAll('button')) button.disabled = true;
  pressed.setAttribute('aria-busy', 'true');
  const say = (text, tone) => {
    result.textContent = text;
    result.dataset.tone = tone;
  };
  say('실행하라고 보내고 있습니다…', 'busy');
  section.dataset.run = 'running';
  try {
    await invoke('iot_run_routine', { routine });
    say('실행하라고 보냈습니다.', 'success');
    section.dataset.run = 'sent';
  } catch (e) {
    say(e.message, 'error');
    section.dataset.run = 'failed';
  } finally {
    running = false;
    pressed.removeAttribute('aria-busy');
    for (const button of routineList.querySelectorAll('button')) button.disabled = false;
  }
}

async function showRoutines() {
  showState(routineState, 'loading', '루틴을 읽고 있습니다');
  routineRetry.hidden = true;
  section.dataset.routines = 'loading';
  try {
    const routines = await invoke('iot_routines');
    routineList.replaceChildren(...routines.map(routineItem));
    if (routines.length === 0) showState(routineState, 'empty', '실행할 수 있는 루틴이 없습니다', '루틴이 만들어지면 여기에 나타납니다.');
    else showState(routineState, 'none');
    section.dataset.routines = 'shown';
  } catch (e) {
    routineList.replaceChildren();
    showFailure(routineState, routineRetry, '루틴을', e.message);
    section.dataset.routines = 'failed';
  }
}

let timer = null;

async function open() {
  section.hidden = false;
  if (timer === null) timer = setInterval(showDevices, refreshMs);
  await Promise.all([showDevices(), running ? null : showRoutines()]);
}

function close() {
  section.hidden = true;
  clearInterval(timer);
  timer = null;
}

el('devices-open').addEventListener('click', open);
el('devices-close').addEventListener('click', close);
deviceRetry.addEventListener('click', () => showDevices());
routineRetry.addEventListener('click', () => {
  if (!running) showRoutines();
});

// For the pages' own tools and tests.
window.hvDevices = Object.freeze({ open, close, refresh: showDevices });
