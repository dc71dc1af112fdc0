// What every tab builds its elements with: outside text always as text, never as markup, and
// pictures only through the application; and the page states every tab shows the same way.
import { invoke } from './bridge.js';

export const el = (id) => document.getElementById(id);

export function line(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

// The picture at `url` into `img` as a data address from the application; gone when it fails.
export async function showPicture(url, img) {
  try {
    const picture = await invoke('remote_image', { url });
    img.src = `data:${picture.content_type};base64,${picture.base64}`;
  } catch {
    img.remove();
  }
}

// A page state in its block (a `.state` with a `.state-title` and a `.state-detail`): `kind` is
// "loading", "empty", "idle", "unset" or "failed"; "none" hides the block.
export function showState(box, kind, title = '', detail = '') {
  box.dataset.kind = kind;
  box.querySelector('.state-title').textContent = title;
  box.querySelector('.state-detail').textContent = detail;
}

// The application's refusals that mean a service is not set up here (yet), in the words a
// resident reads: what is so, and what happens next.
const unset = new Map([
  ['iot-api 주소가 정해지지 않았습니다.',
    ['기기 서비스가 연결되지 않았습니다', '이 키오스크에는 단지의 기기 서비스가 아직 설정되지 않았습니다.']],
  ['기기 인증이 아직 끝나지 않았습니다.',
    ['기기 인증을 기다리고 있습니다', '단지 관리자가 이 키오스크를 승인하면 기기를 보여 드립니다.']],
  ['이 키오스크에 연결된 기기에 설치 장소가 정해져 있지 않습니다.',
    ['설치 장소가 정해지지 않았습니다', '단지 관리자가 이 키오스크의 장소를 정하면 기기를 보여 드립니다.']],
  ['이 키오스크의 설치 장소에 좌표가 없어 주변을 찾을 수 없습니다.',
    ['이 키오스크의 위치를 아직 모릅니다', '설치 장소가 정해지면 주변을 찾아 드립니다.']],
  ['카카오 검색이 준비되지 않았다', ['주변 검색이 아직 준비되지 않았습니다', '장소 검색 서비스의 키가 설정되면 쓸 수 있습니다.']],
  ['카카오 REST 키가 없다', ['주변 검색이 아직 준비되지 않았습니다', '장소 검색 서비스의 키가 설정되면 쓸 수 있습니다.']],
]);

// [title, detail] when `message` (an error's text with its causes) says a service is not set up.
export function unsetState(message) {
  for (const [text, view] of unset) if (message === text || message.startsWith(`${text}: `)) return view;
  return null;
}
