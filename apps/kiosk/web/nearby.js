// The nearby tab: places around the kiosk with their pictures, and a map beside them. Every
// text from outside (names, addresses, the service's errors) goes in as text, never as markup;
// pictures come through the application as data addresses, and the map lives in a frame of
// another origin that only this page tells what to draw.
import { invoke } from './bridge.js';
import { el, line, showPicture } from './dom.js';

const mapOrigin = 'app://halvora-kiosk-map';
const section = el('nearby');
const list = el('nearby-results');
const status = el('nearby-status');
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
  item.className = 'place';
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

async function showMap(answer) {
  if (mapKey === undefined) mapKey = await invoke('kakao_map_key').catch(() => null);
  el('nearby-map-note').hidden = mapKey !== null;
  frame.hidden = mapKey === null;
  if (mapKey === null) return;
  await mapReady;
  const places = answer.results.map((p) => ({ name: p.name, lat: p.lat, lng: p.lng }));
  frame.contentWindow.postMessage({ key: mapKey, center: answer.center, places }, mapOrigin);
}

function render(answer) {
  list.replaceChildren(...answer.results.map(placeItem));
  status.textContent = answer.results.length === 0 ? '주변에서 찾지 못했습니다.' : '';
  section.dataset.places = String(answer.results.length);
  showMap(answer);
}

// Around the given point ({lat, lng}) or, without one, around the kiosk's own place.
async function search(query, point) {
  const args = { query };
  if (point) Object.assign(args, { lat: point.lat, lng: point.lng });
  status.textContent = '찾고 있습니다…';
  section.dataset.state = 'searching';
  try {
    render(await invoke('places_search', args));
    section.dataset.state = 'shown';
  } catch (e) {
    list.replaceChildren();
    status.textContent = e.message;
    section.dataset.state = 'failed';
  }
}

async function open() {
  section.hidden = false;
  const center = await invoke('kiosk_center').catch(() => null);
  el('nearby-center').textContent = center && center.name ? `${center.name} 주변` : '';
}

el('nearby-open').addEventListener('click', open);
el('nearby-close').addEventListener('click', () => { section.hidden = true; });
el('nearby-form').addEventListener('submit', (event) => {
  event.preventDefault();
  search(el('nearby-query').value);
});

// For the pages' own tools and tests.
window.hvNearby = Object.freeze({ open, search });
