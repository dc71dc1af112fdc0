// The touch screen: what the launcher says the kiosk is doing.
import { invoke, on } from './bridge.js';

const screens = {
  starting: () => ({ title: '키오스크를 시작하고 있습니다', detail: '잠시만 기다려 주세요.' }),
  standalone: () => ({ title: '런처 없이 실행 중입니다', detail: '관리 서버와 연결되지 않은 상태입니다.' }),
  connecting: (s) => ({ title: '관리 서버에 연결하고 있습니다', detail: `키오스크 ID: ${s.kiosk_id}` }),
  waiting_for_approval: (s) => ({
    title: '관리자 승인을 기다리고 있습니다',
    detail: `키오스크 ID: ${s.kiosk_id}`,
    code: `승인 코드: ${s.code}`,
  }),
  // The complex's IoT service approves this kiosk by the number shown here.
  registering: (s) => ({
    title: '기기 등록 승인을 기다리고 있습니다',
    detail: `관리자에게 아래 등록 번호를 알려 주세요. 키오스크 ID: ${s.kiosk_id}`,
    code: s.registration_code,
  }),
  ready: (s) => ({ title: '준비되었습니다', detail: `키오스크 ID: ${s.kiosk_id}` }),
  unknown: () => ({ title: '화면 상태를 알 수 없습니다', detail: '잠시 후 다시 확인해 주세요.' }),
};

function show(state) {
  const make = screens[state.screen] ?? screens.unknown;
  const view = make(state);
  document.getElementById('screen').dataset.screen = state.screen;
  document.getElementById('screen-title').textContent = view.title;
  document.getElementById('screen-detail').textContent = view.detail;
  const code = document.getElementById('screen-code');
  code.hidden = !view.code;
  code.textContent = view.code ?? '';
  document.body.dataset.shown = state.screen;
}

on('screen', show);
show(await invoke('current_screen'));
