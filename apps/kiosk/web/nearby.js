// The nearby tab: places around the kiosk with their pictures, and a map beside them. Every
// text from outside (names, addresses, the service's errors) goes in as text, never as markup;
// pictures come through the application as data addresses, and the map lives in a frame of
// another origin that only this page tells what to draw.
import { invoke } from './bridge.js';
import { el, line, showPicture, showState, unsetState } from './dom.js';

const mapOrigin = 'app://halvora-kiosk-map';
const section = el('nearby');
const list = el('nearby-results');
const state = el('nearby-state');
const frame = el('nearby-map');

let mapKey;  // undefined until asked, then a text or null
// The frame is given its address only once its load can be heard. The map service's script runs
// in it: sandboxed, scripts run in the frame's own origin (not this page's) to draw, but the
// frame opens no window and cannot set this window's address.
const mapReady = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
frame.sandbox = 'allow-scripts allow-same-origin';
frame.src = `${mapOrigin}/map.html`;

function placeItem(place) {
  const item = document.createElement('li');
  item.className = 'place card';
  item.appendChild(line('h3', 'place-name', place.name));
  if (place.category) item.appendChild(line('p', 'place-category', place.category));
  if (place.distance_m !== null) item.appendChild(line('p', 'place-distance', `${place.distance_m}m`));
  if (place.address) item.appendChild(line('p', 'place-address', place.address));
  if (place.phone) item.appendChild(line('p', 'place-phone', place.phone));
  if (place.image_urls.length > 0) {
    const strip = document.createElement('div');
    strip.className = 'place-pictures';
    for (const url of place.image_urls.slice(0, 3)) {
      const img = document.createElement('img');
      img.alt = '';
      strip.appendChild(img);
      showPicture(url, img);
    }
    item.appendChild(strip);
  }
  return item;
}

// Whether there is a map to show: without a key the map's side says so.
async function knowMapKey() {
  if (mapKey === undefined) mapKey = await invoke('kakao_map_key').catch(() => null);
  el('nearby-map-note').hidden = mapKey !== null;
  frame.hidden = mapKey === null;
}

async function showMap(answer) {
  await knowMapKey();
  if (mapKey === null) return;
  await mapReady;
  const places = answer.results.map((p) => ({ name: p.name, lat: p.lat, lng: p.lng }));
  frame.contentWindow.postMessage({ key: mapKey, center: answer.center, places }, mapOrigin);
}

function render(answer) {
  list.replaceChildren(...answer.results.map(placeItem));
  if (answer.results.length === 0) showState(state, 'empty', '주변에서 찾지 못했습니다', '다른 말로 찾아 보세요.');
  else showState(state, 'none');
  section.dataset.places = String(answer.results.length);
  showMap(answer);
}

// Around the given point ({lat, lng}) or, without one, around the kiosk's own place.
async function search(query, point) {
  const args = { query };
  if (point) Object.assign(args, { lat: point.lat, lng: point.lng });
  list.replaceChildren();
  showState(state, 'loading', '찾고 있습니다');
  section.dataset.state = 'searching';
  try {
    render(await invoke('places_search', args));
    section.dataset.state = 'shown';
  } catch (e) {
    list.replaceChildren();
    const unset = unsetState(e.message);
    if (unset) showState(state, 'unset', unset[0], unset[1]);
    else showState(state, 'failed', '찾지 못했습니다', e.message);
    section.dataset.state = unset ? 'unset' : 'failed';
  }
}

async function open() {
  section.hidden = false;
  knowMapKey();
  const center = await invoke('kiosk_center').catch(() => null);
  el('nearby-center').textContent = center && center.name ? `${center.name} 주변` : '';
}

el('nearby-open').addEventListener('click', open);
el('nearby-close').addEventListener('click', () => { section.hidden = true; });
el('nearby-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const query = el('nearby-query').value;
  if (query.trim() !== '') {
    search(query);
    return;
  }
  list.replaceChildren();
  showState(state, 'idle', '무엇을 찾을까요?', '찾을 곳을 적거나 위의 버튼을 눌러 주세요.');
});
for (const chip of el('nearby-chips').querySelectorAll('button')) {
  chip.addEventListener('click', () => {
    el('nearby-query').value = chip.textContent;
    search(chip.textContent);
  });
}

// For the pages' own tools and tests.
window.hvNearby = Object.freeze({ open, search });
