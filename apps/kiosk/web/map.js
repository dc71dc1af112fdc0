// The nearby tab's map: a frame of its own origin, told the map key, the centre and the places
// by the page that holds it, and by nobody else. It draws with the map service's own script and
// reaches neither the page nor the application.
'use strict';

const pageOrigin = 'app://halvora-kiosk';
let map = null;
let markers = [];
let pending = null;

function draw(message) {
  const maps = window.kakao && window.kakao.maps;
  if (!maps) return;
  const at = (lat, lng) => new maps.LatLng(lat, lng);
  if (!map) map = new maps.Map(document.getElementById('map'), { center: at(message.center.lat, message.center.lng), level: 4 });
  map.setCenter(at(message.center.lat, message.center.lng));
  for (const m of markers) m.setMap(null);
  markers = [];
  for (const place of message.places) {
    if (typeof place.lat !== 'number' || typeof place.lng !== 'number') continue;
    // The name goes in as the marker's title: text, never markup.
    markers.push(new maps.Marker({ map, position: at(place.lat, place.lng), title: String(place.name) }));
  }
}

function loadSdk(key) {
  if (document.getElementById('map-sdk')) return;
  const script = document.createElement('script');
  script.id = 'map-sdk';
  script.src = 'https://dapi.kakao.com/v2/maps/sdk.js?autoload=false&appkey=' + encodeURIComponent(key);
  script.onload = () => window.kakao.maps.load(() => pending && draw(pending));
  document.head.appendChild(script);
}

window.addEventListener('message', (event) => {
  if (event.origin !== pageOrigin || event.source !== window.parent) return;
  const message = event.data;
  if (!message || typeof message.key !== 'string' || !message.center) return;
  pending = { center: message.center, places: Array.isArray(message.places) ? message.places : [] };
  loadSdk(message.key);
  draw(pending);
});
