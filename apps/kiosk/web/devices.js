// The device tab: the place's devices as the IoT service lists them, switched from the screen,
// and the place's manual routines with what each will change. Every text from outside (names,
// kinds, the service's errors) goes in as text, never as markup. A routine goes back to the
// application exactly as it came, so that the run can check that what was shown is what runs.
import { invoke } from './bridge.js';
import { el, line } from './dom.js';
import { kindName } from './kinds.js';

const section = el('devices');
const deviceList = el('device-list');
const deviceStatus = el('devices-status');
const routineList = el('routine-list');
const routineStatus = el('routines-status');
// The device states change behind the screen's back: re-read while the tab is open.
const refreshMs = 30 * 1000;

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

// The state the service reports, in the few words the screen knows for it.
function stateText(state) {
  if (state === null || typeof state !== 'object') return '';
  const words = [];
  if (state.switch === 'ON') words.push('켜짐');
  if (state.switch === 'OFF') words.push('꺼짐');
  if (typeof state.position === 'number') words.push(`위치 ${state.position}%`);
  return words.join(' · ');
}

// Per device id: the last control's outcome and whether one is under way, kept across re-reads.
const notes = new Map();
const busy = new Set();

function deviceItem(device) {
  const item = document.createElement('li');
  item.className = 'device';
  const id = isText(device.id) ? device.id : null;
  const kind = isText(device.kind) ? device.kind : '';
  if (id !== null) item.dataset.id = id;
  const text = document.createElement('div');
  text.className = 'device-text';
  text.appendChild(line('h3', 'device-name', isText(device.name) && device.name !== '' ? device.name : '(이름 없음)'));
  text.appendChild(line('p', 'device-kind', kindName(kind)));
  const state = stateText(device.state);
  if (state !== '') text.appendChild(line('p', 'device-state', state));
  item.appendChild(text);
  const result = line('p', 'device-result', id !== null ? notes.get(id) ?? '' : '');
  const offered = id !== null ? controls[kind] : undefined;
  if (offered) {
    const buttons = document.createElement('div');
    buttons.className = 'device-controls';
    for (const [label, args] of offered) {
      const button = line('button', 'device-control', label);
      button.type = 'button';
      button.disabled = busy.has(id);
      button.addEventListener('click', () => control(id, args, item));
      buttons.appendChild(button);
    }
    item.appendChild(buttons);
  } else {
    item.appendChild(line('p', 'device-note', '화면에서 바꿀 수 없는 기기입니다.'));
  }
  item.appendChild(result);
  return item;
}

function setBusy(item, on) {
  for (const button of item.querySelectorAll('button')) button.disabled = on;
}

async function control(id, args, item) {
  busy.add(id);
  setBusy(item, true);
  const say = (text) => {
    notes.set(id, text);
    // The list may have been drawn anew meanwhile: the note goes to the device's item now shown.
    for (const node of deviceList.querySelectorAll('.device')) {
      if (node.dataset.id === id) node.querySelector('.device-result').textContent = text;
    }
  };
  say('보내고 있습니다…');
  try {
    await invoke('iot_control', { deviceId: id, args });
    say('보냈습니다.');
    section.dataset.control = 'sent';
  } catch (e) {
    say(e.message);
    section.dataset.control = 'failed';
  } finally {
    busy.delete(id);
    for (const node of deviceList.querySelectorAll('.device')) if (node.dataset.id === id) setBusy(node, false);
  }
  showDevices();
}

let devicesRead = 0;
async function showDevices() {
  const read = ++devicesRead;
  if (section.dataset.devices === undefined || section.dataset.devices === 'failed') {
    deviceStatus.textContent = '기기 목록을 읽고 있습니다…';
    section.dataset.devices = 'loading';
  }
  try {
    const items = await invoke('iot_devices');
    if (read !== devicesRead) return;
    const devices = Array.isArray(items) ? items : [];
    deviceList.replaceChildren(...devices.map(deviceItem));
    deviceStatus.textContent = devices.length === 0 ? '이 장소에 등록된 기기가 없습니다.' : '';
    section.dataset.devices = 'shown';
  } catch (e) {
    if (read !== devicesRead) return;
    deviceList.replaceChildren();
    deviceStatus.textContent = `기기 목록을 읽지 못했습니다: ${e.message}`;
    section.dataset.devices = 'failed';
  }
}

let running = false;

function routineItem(routine) {
  const item = document.createElement('li');
  item.className = 'routine';
  item.dataset.id = routine.id;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = routine.favorite ? 'routine-run favorite' : 'routine-run';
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
  const result = line('p', 'routine-result', '');
  button.addEventListener('click', () => run(routine, result));
  item.append(button, result);
  return item;
}

// One run at a time from this screen; the application refuses a second one anyway.
async function run(routine, result) {
  if (running) return;
  running = true;
  for (const button of routineList.querySelectorAll('button')) button.disabled = true;
  result.textContent = '실행하라고 보내고 있습니다…';
  section.dataset.run = 'running';
  try {
    await invoke('iot_run_routine', { routine });
    result.textContent = '실행하라고 보냈습니다.';
    section.dataset.run = 'sent';
  } catch (e) {
    result.textContent = e.message;
    section.dataset.run = 'failed';
  } finally {
    running = false;
    for (const button of routineList.querySelectorAll('button')) button.disabled = false;
  }
}

async function showRoutines() {
  routineStatus.textContent = '루틴을 읽고 있습니다…';
  section.dataset.routines = 'loading';
  try {
    const routines = await invoke('iot_routines');
    routineList.replaceChildren(...routines.map(routineItem));
    routineStatus.textContent = routines.length === 0 ? '실행할 수 있는 루틴이 없습니다.' : '';
    section.dataset.routines = 'shown';
  } catch (e) {
    routineList.replaceChildren();
    routineStatus.textContent = `루틴을 읽지 못했습니다: ${e.message}`;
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

// For the pages' own tools and tests.
window.hvDevices = Object.freeze({ open, close });
