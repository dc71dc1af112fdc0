// The assistant tab: a question typed or spoken, sent with the page's clock and the place's
// devices; its answer shown (what it said, changed, played and found) and read aloud. The
// confirmation dialog lets the person at this screen, and only a press on it, say yes before
// the assistant runs a routine or changes many devices at once. Every text from outside
// (answers, names, errors) goes in as text, never as markup.
import { emit, invoke, on } from './bridge.js';
import { el, line } from './dom.js';
import { kindName } from './kinds.js';

const section = el('assistant');
const turns = el('assistant-turns');
const status = el('assistant-status');
const input = el('assistant-question');
const mic = el('assistant-mic');
const dialog = el('assistant-confirm');

// The next resident must not inherit the last one's conversation.
const idleMs = 2 * 60 * 1000;
// The application gives a confirmation up after as long.
const confirmMs = 30 * 1000;
const recordMs = 15 * 1000;
// As many questions as the application remembers.
const shownTurns = 10;

let epoch = 0;  // raised when the conversation is dropped: older questions' answers are not shown
let resetting = 0;  // ai_reset calls not yet answered
let idleTimer = null;

function list(tag, className, items) {
  const node = document.createElement(tag);
  node.className = className;
  node.replaceChildren(...items);
  return node;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// ---- The question's context: the page's clock and the place's devices as the assistant reads them.

const weekdays = ['일', '월', '화', '수', '목', '금', '토'];
const two = (n) => String(n).padStart(2, '0');
function nowText(d = new Date()) {
  return `${d.getFullYear()}년 ${d.getMonth() + 1}월 ${d.getDate()}일 ${weekdays[d.getDay()]}요일 ` +
    `${two(d.getHours())}:${two(d.getMinutes())}`;
}

const toggle = (key, label) => ({ key, label, ui: 'toggle', values: ['ON', 'OFF'] });
function range(key, label, min, max, unit, ends) {
  const control = { key, label, ui: 'range', min, max, unit };
  if (ends) control.ends = ends;
  return control;
}
const end = (name, said = []) => ({ name, said });
// What 0 and 100 mean differ by kind, as the routine previews word them.
const positionEnds = new Map([
  ['BLIND', { min: end('열림', ['올림']), max: end('닫힘', ['내림']) }],
  ['LOUVER', { min: end('닫힘'), max: end('열림') }],
  ['AWNING', { min: end('접힘', ['걷기']), max: end('펼쳐짐', ['펴기']) }],
]);
const numberOr = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const textsOr = (v, fallback) =>
  Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === 'string') ? v : fallback;

// What the assistant may change on a device of `kind`: the items and values a routine may send
// it too. PC and door locks, and kinds the kiosk does not know, get none: they are changed on
// the device tab only.
function controlsOf(kind, attributes) {
  const a = isObject(attributes) ? attributes : {};
  switch (kind) {
    case 'LIGHT':
    case 'SWITCH':
    case 'HEATING_BENCH':
    case 'VENTILATION_FAN':
    case 'BEAM_PROJECTOR':
      return [toggle('switch', '전원')];
    case 'MOOD_LIGHT':
      return [toggle('switch', '전원'), range('color.brightness', '밝기', 0, 100, '%'),
        range('color.temperature', '색온도', 2700, 6500, 'K')];
    case 'AIR_CONDITIONER':
      return [
        toggle('switch', '전원'),
        { key: 'mode', label: '운전', ui: 'enum', values: textsOr(a.modes, ['COOL', 'HEAT', 'DRY', 'WIND']) },
        range('temperature', '희망 온도', Math.max(18, numberOr(a.minTemperature, 18)),
          Math.min(30, numberOr(a.maxTemperature, 30)), '°C'),
        { key: 'fan', label: '바람', ui: 'enum', values: textsOr(a.fanModes, ['LOW', 'MEDIUM', 'HIGH', 'TURBO']) },
      ];
    case 'BLIND':
    case 'LOUVER':
    case 'AWNING':
      return [range('position', '위치', 0, 100, '%', positionEnds.get(kind))];
    default:
      return [];
  }
}

const scalar = (v) => typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean';
const valueText = (v) => (Array.isArray(v) ? (v.every(scalar) ? v.join('/') : null) : scalar(v) ? String(v) : null);

// A device's state or measurements as one short line: "switch ON, color.brightness 60".
function stateText(value) {
  if (scalar(value)) return String(value);
  if (!isObject(value)) return '';
  const parts = [];
  for (const [key, v] of Object.entries(value)) {
    if (isObject(v)) {
      for (const [inner, w] of Object.entries(v)) {
        const text = valueText(w);
        if (text !== null) parts.push(`${key}.${inner} ${text}`);
      }
    } else {
      const text = valueText(v);
      if (text !== null) parts.push(`${key} ${text}`);
    }
  }
  return parts.join(', ').slice(0, 300);
}

function deviceRecord(item) {
  if (!isObject(item) || typeof item.id !== 'string') return null;
  const kind = typeof item.kind === 'string' ? item.kind : '';
  return {
    id: item.id,
    name: typeof item.name === 'string' && item.name.trim() !== '' ? item.name : item.id,
    category: kindName(kind),
    state: stateText(item.state),
    readings: stateText(item.latestMetric),
    controls: controlsOf(kind, item.attributes),
  };
}

// The place's devices as they are now; none when the kiosk has no IoT service (yet).
async function placeDevices() {
  let items;
  try {
    items = await invoke('iot_devices');
  } catch {
    return [];
  }
  return Array.isArray(items) ? items.map(deviceRecord).filter((d) => d !== null) : [];
}

// ---- Words for what is changed, shown in the answer and in the dialog.

const valueWords = new Map([
  ['switch', new Map([['ON', '켜기'], ['OFF', '끄기']])],
  ['mode', new Map([['COOL', '냉방'], ['HEAT', '난방'], ['DRY', '제습'], ['WIND', '송풍']])],
  ['fan', new Map([['LOW', '바람 약'], ['MEDIUM', '바람 중'], ['HIGH', '바람 강'], ['TURBO', '바람 터보']])],
]);
const numberWords = new Map([
  ['temperature', ['', '°C']],
  ['position', ['위치 ', '%']],
  ['color.brightness', ['밝기 ', '%']],
  ['color.temperature', ['색온도 ', 'K']],
]);

function flatten(args, prefix = '', out = []) {
  if (!isObject(args)) return out;
  for (const [key, value] of Object.entries(args)) {
    if (isObject(value)) flatten(value, `${prefix}${key}.`, out);
    else out.push([`${prefix}${key}`, value]);
  }
  return out;
}

function argsText(args) {
  return flatten(args).map(([key, value]) => {
    const word = valueWords.get(key)?.get(value);
    if (word) return word;
    const around = numberWords.get(key);
    if (around && typeof value === 'number') return `${around[0]}${value}${around[1]}`;
    return `${key} ${typeof value === 'string' ? value : JSON.stringify(value)}`;
  }).join(', ');
}

// ---- The answer.

function actionItem(action) {
  const item = document.createElement('li');
  item.className = 'turn-action';
  item.dataset.ok = String(action.ok === true);
  item.appendChild(line('span', 'turn-action-name', action.name));
  item.appendChild(line('span', 'turn-action-set', argsText(action.args)));
  item.appendChild(line('span', 'turn-action-result',
    action.ok === true ? '바꿨어요' : `바꾸지 못했어요: ${action.error ?? ''}`));
  return item;
}

const mediaTexts = {
  play_music: (a) => `음악: ${a.name}`,
  stop_music: () => '음악을 껐어요',
  play_video: (a) => `옆 화면 영상: ${a.name}`,
  stop_video: () => '옆 화면 영상을 껐어요',
};
function mediaItem(action) {
  const text = Object.hasOwn(mediaTexts, action.kind) ? mediaTexts[action.kind](action) : '';
  return line('li', 'turn-media-item', text);
}

function placeItem(place) {
  const item = document.createElement('li');
  item.className = 'turn-place';
  item.appendChild(line('span', 'turn-place-name', place.name));
  const about = [place.category, place.distance_m === null ? '' : `${place.distance_m}m`, place.address]
    .filter((t) => typeof t === 'string' && t !== '');
  if (about.length > 0) item.appendChild(line('span', 'turn-place-about', about.join(' · ')));
  return item;
}

function addTurn(question) {
  const turn = document.createElement('li');
  turn.className = 'turn';
  turn.dataset.state = 'asking';
  turn.appendChild(line('p', 'turn-question', question));
  turn.appendChild(line('p', 'turn-answer', '생각하고 있어요…'));
  turns.appendChild(turn);
  while (turns.children.length > shownTurns) turns.firstElementChild.remove();
  section.dataset.turns = String(turns.children.length);
  turn.scrollIntoView({ block: 'end' });
  return turn;
}

function showAnswer(turn, answer) {
  turn.dataset.state = answer.kind;
  turn.querySelector('.turn-answer').textContent = answer.text;
  if (answer.actions.length > 0) turn.appendChild(list('ul', 'turn-actions', answer.actions.map(actionItem)));
  if (answer.media.length > 0) turn.appendChild(list('ul', 'turn-media', answer.media.map(mediaItem)));
  const places = answer.places?.results ?? [];
  if (places.length > 0) turn.appendChild(list('ol', 'turn-places', places.slice(0, 5).map(placeItem)));
  turn.scrollIntoView({ block: 'end' });
}

function showFailure(turn, text) {
  turn.dataset.state = 'failed';
  turn.querySelector('.turn-answer').textContent = `답하지 못했어요. ${text}`;
}

// ---- Speech out. Played through Web Audio: the pages' policy lets <audio> load our own
// origin only, never the data of an answer.

let audioContext = null;
let playing = null;

function stopSpeaking() {
  if (!playing) return;
  const source = playing;
  playing = null;
  try {
    source.stop();
  } catch {
    // not started yet
  }
}

function bytesOf(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function base64Of(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

async function speak(text, mine) {
  let spoken;
  try {
    spoken = await invoke('ai_speak', { text });
  } catch {
    return;  // no key, or the service failed: the answer stays on the screen
  }
  if (mine !== epoch) return;
  try {
    audioContext ??= new AudioContext();
    const buffer = await audioContext.decodeAudioData(bytesOf(spoken.audio).buffer);
    if (mine !== epoch) return;
    stopSpeaking();
    const source = audioContext.createBufferSource();
    source.buffer = buffer;
    source.connect(audioContext.destination);
    source.addEventListener('ended', () => {
      if (playing === source) playing = null;
    });
    playing = source;
    source.start();
    section.dataset.speaking = 'played';
  } catch {
    section.dataset.speaking = 'failed';
  }
}

// ---- Asking.

function armIdle() {
  clearTimeout(idleTimer);
  if (section.hidden) return;
  // A question still running is dropped too: nobody is left to see its dialogs.
  idleTimer = setTimeout(() => {
    if (recording) armIdle();
    else forget();
  }, idleMs);
}

async function ask(question) {
  const text = question.trim();
  if (text === '') return;
  const mine = epoch;
  armIdle();
  input.value = '';
  status.textContent = '';
  section.dataset.state = 'asking';
  const turn = addTurn(text);
  try {
    const devices = await placeDevices();
    if (mine !== epoch) return;
    const answer = await invoke('ai_ask', { text, now: nowText(), devices });
    if (mine !== epoch) return;
    showAnswer(turn, answer);
    section.dataset.state = 'answered';
    speak(answer.text, mine);
    for (const action of answer.media) emit('media', action);
  } catch (e) {
    if (mine !== epoch) return;
    showFailure(turn, e.message);
    section.dataset.state = 'failed';
  } finally {
    if (mine === epoch) armIdle();
  }
}

// ---- Speech in: the microphone while the button says so, at most 15 seconds.

let recording = null;

async function startRecording() {
  if (recording) return;
  const mine = epoch;
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch {
    status.textContent = '마이크를 쓸 수 없습니다. 글로 물어봐 주세요.';
    return;
  }
  if (mine !== epoch || recording) {
    stream.getTracks().forEach((t) => t.stop());
    return;
  }
  const recorder = new MediaRecorder(stream);
  const chunks = [];
  const take = { recorder, stream, keep: true, timer: setTimeout(() => stopRecording(true), recordMs) };
  recording = take;
  let bytes = 0;
  recorder.addEventListener('dataavailable', (e) => {
    if (e.data.size === 0) return;
    chunks.push(e.data);
    bytes += e.data.size;
    mic.dataset.bytes = String(bytes);
  });
  recorder.addEventListener('stop', () => {
    stream.getTracks().forEach((t) => t.stop());
    if (!take.keep || mine !== epoch) return;
    if (bytes === 0) {
      status.textContent = '너무 짧아서 듣지 못했어요. 다시 말해 주세요.';
      section.dataset.state = 'failed';
      armIdle();
      return;
    }
    transcribe(new Blob(chunks, { type: recorder.mimeType }), recorder.mimeType, mine);
  });
  mic.dataset.bytes = '0';
  // In slices, so that what was said is kept as it comes.
  recorder.start(250);
  mic.dataset.state = 'recording';
  mic.textContent = '다 말했어요';
  status.textContent = '듣고 있어요. 다 말하면 버튼을 한 번 더 눌러 주세요.';
  section.dataset.state = 'recording';
}

function stopRecording(keep) {
  const take = recording;
  if (!take) return;
  recording = null;
  clearTimeout(take.timer);
  take.keep = keep;
  mic.dataset.state = '';
  mic.textContent = '말로 묻기';
  if (!keep) status.textContent = '';
  if (take.recorder.state !== 'inactive') take.recorder.stop();
  else take.stream.getTracks().forEach((t) => t.stop());
}

async function transcribe(blob, mime, mine) {
  status.textContent = '받아 적고 있어요…';
  section.dataset.state = 'transcribing';
  try {
    const audio = base64Of(new Uint8Array(await blob.arrayBuffer()));
    const heard = await invoke('ai_transcribe', { audio, mime: mime || 'audio/webm' });
    if (mine !== epoch) return;
    status.textContent = '';
    if (heard.text.trim() === '') {
      status.textContent = '알아듣지 못했어요. 다시 말해 주세요.';
      section.dataset.state = 'failed';
      armIdle();
      return;
    }
    ask(heard.text);
  } catch (e) {
    if (mine !== epoch) return;
    status.textContent = e.message;
    section.dataset.state = 'failed';
    armIdle();
  }
}

// ---- The confirmation dialog: one at a time, answered once, given up after 30 seconds.

let shown = null;  // { id, timer, tick }

// The answer goes at once, or once `after` (a promise) has settled.
function answerConfirm(ok, after = null) {
  const confirmation = shown;
  if (!confirmation) return;
  shown = null;
  clearTimeout(confirmation.timer);
  clearInterval(confirmation.tick);
  dialog.hidden = true;
  dialog.dataset.answered = ok ? 'yes' : 'no';
  const send = () => invoke('ai_confirm', { id: confirmation.id, ok }).catch(() => {});
  if (after) after.finally(send);
  else send();
}

function confirmLines(payload) {
  const routine = payload.routine;
  if (isObject(routine)) {
    const devices = Array.isArray(routine.devices) ? routine.devices.filter(isObject) : [];
    return {
      lead: '이 루틴을 실행할까요?',
      title: typeof routine.name === 'string' ? routine.name : '',
      yes: '실행',
      items: devices.map((d) => {
        const says = Array.isArray(d.says) ? d.says.filter((s) => typeof s === 'string') : [];
        return `${typeof d.name === 'string' ? d.name : ''}: ${says.join(', ')}`;
      }),
    };
  }
  const changes = Array.isArray(payload.changes) ? payload.changes.filter(isObject) : [];
  return {
    lead: `기기 ${changes.length}대를 한꺼번에 바꿀까요?`,
    title: '기기 바꾸기',
    yes: '바꾸기',
    items: changes.map((c) => `${typeof c.name === 'string' ? c.name : ''}: ${argsText(c.args)}`),
  };
}

function showConfirm(payload) {
  if (!isObject(payload) || !Number.isSafeInteger(payload.id) || payload.id < 0) return;
  // Only the person at this tab answers, and only for the conversation it shows: with the tab
  // left, or before the application has taken in the last reset (its answer comes after every
  // dialog asked before it), the dialog is a "no" at once and never shown.
  if (section.hidden || resetting > 0) {
    invoke('ai_confirm', { id: payload.id, ok: false }).catch(() => {});
    return;
  }
  // The application has given an older one up already; its answer still goes, once.
  answerConfirm(false);
  const view = confirmLines(payload);
  el('assistant-confirm-lead').textContent = view.lead;
  el('assistant-confirm-title').textContent = view.title;
  el('assistant-confirm-list').replaceChildren(...view.items.map((t) => line('li', 'assistant-confirm-item', t)));
  el('assistant-confirm-yes').textContent = view.yes;
  const until = Date.now() + confirmMs;
  const count = () => {
    const left = Math.max(0, Math.ceil((until - Date.now()) / 1000));
    el('assistant-confirm-time').textContent = `${left}초 안에 누르지 않으면 취소됩니다.`;
  };
  count();
  shown = { id: payload.id, timer: setTimeout(() => answerConfirm(false), confirmMs), tick: setInterval(count, 1000) };
  dialog.dataset.id = String(payload.id);
  delete dialog.dataset.answered;
  dialog.hidden = false;
}

on('ai-confirm', showConfirm);
// Only a press says yes: a click made by a script is not one.
el('assistant-confirm-yes').addEventListener('click', (event) => {
  if (!event.isTrusted) return;
  answerConfirm(true);
  armIdle();
});
el('assistant-confirm-no').addEventListener('click', () => {
  answerConfirm(false);
  armIdle();
});

// ---- The tab.

// Drops the conversation, here and in the application.
function forget() {
  epoch += 1;
  clearTimeout(idleTimer);
  idleTimer = null;
  stopRecording(false);
  stopSpeaking();
  turns.replaceChildren();
  status.textContent = '';
  input.value = '';
  section.dataset.turns = '0';
  section.dataset.state = 'idle';
  // The application ends the question in flight and answers its open dialog "no" itself. The
  // page's own "no" goes after the reset: before it, the question would take it as its cue to
  // go on to its next call.
  resetting += 1;
  const reset = invoke('ai_reset').catch(() => {}).finally(() => {
    resetting -= 1;
  });
  answerConfirm(false, reset);
}

async function open() {
  section.hidden = false;
  armIdle();
  input.focus();
  const ai = await invoke('ai_status').catch(() => null);
  if (!ai) return;
  mic.hidden = ai.missing.includes('openai');
  section.dataset.service = ai.missing.includes('anthropic') ? 'unset' : 'ready';
}

function leave() {
  section.hidden = true;
  forget();
}

el('assistant-open').addEventListener('click', open);
el('assistant-close').addEventListener('click', leave);
el('assistant-form').addEventListener('submit', (event) => {
  event.preventDefault();
  ask(input.value);
});
input.addEventListener('input', armIdle);
mic.addEventListener('click', () => {
  if (recording) stopRecording(true);
  else startRecording();
});

section.dataset.state = 'idle';
// For the pages' own tools and tests.
window.hvAssistant = Object.freeze({ open, leave, ask });
