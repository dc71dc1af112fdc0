// The touch screen: what the launcher says the kiosk is doing. Until the kiosk is ready the
// state is on top of the home, with the code a person compares or reads out; once ready only
// the kiosk's ID stays, small, in a corner. The words are the operators' tools' own: the
// operator approves the kiosk by its confirmation code.
import { invoke, on } from './bridge.js';
import { el } from './dom.js';

const kioskLine = (s) => (typeof s.kiosk_id === 'string' ? `키오스크 ID ${s.kiosk_id}` : '');

const screens = {
  starting: () => ({ title: '키오스크를 시작하고 있습니다', detail: '잠시만 기다려 주세요.' }),
  standalone: () => ({ title: '런처 없이 실행 중입니다', detail: '관리 서버와 연결되지 않은 상태입니다.' }),
  connecting: (s) => ({ title: '관리 서버에 연결하고 있습니다', detail: '잠시만 기다려 주세요.', kiosk: kioskLine(s) }),
  waiting_for_approval: (s) => ({
    title: '운영자 승인을 기다리고 있습니다',
    detail: '운영 도구에 보이는 확인 코드가 아래와 같으면 승인해 주세요.',
    label: '확인 코드',
    code: s.code,
    kiosk: kioskLine(s),
  }),
  // The complex's IoT service approves this kiosk by the number shown here.
  registering: (s) => ({
    title: '기기 등록 승인을 기다리고 있습니다',
    detail: '단지 관리자에게 아래 등록 번호를 알려 주세요.',
    label: '등록 번호',
    code: s.registration_code,
    kiosk: kioskLine(s),
    problem: s.problem,
  }),
  ready: (s) => ({ title: '', detail: '', kiosk: kioskLine(s) }),
  unknown: () => ({ title: '화면 상태를 알 수 없습니다', detail: '잠시 후 다시 확인해 주세요.' }),
};

const text = (v) => (typeof v === 'string' ? v : '');

function show(state) {
  const make = Object.hasOwn(screens, state.screen) ? screens[state.screen] : screens.unknown;
  const view = make(state);
  el('screen').dataset.screen = state.screen;
  el('screen-title').textContent = view.title;
  el('screen-detail').textContent = view.detail;
  const code = text(view.code);
  el('screen-code-box').hidden = code === '';
  el('screen-code-label').textContent = code === '' ? '' : view.label;
  el('screen-code').textContent = code;
  el('screen-kiosk').textContent = text(view.kiosk);
  el('screen-problem').textContent = text(view.problem);
  document.body.dataset.shown = state.screen;
}

on('screen', show);
show(await invoke('current_screen'));
