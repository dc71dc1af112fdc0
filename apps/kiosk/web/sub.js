// The second monitor: the video the touch screen chose, looped without sound, else a clock.
import { invoke, on } from './bridge.js';

const days = ['일요일', '월요일', '화요일', '수요일', '목요일', '금요일', '토요일'];
const two = (n) => String(n).padStart(2, '0');

function tick() {
  const now = new Date();
  document.getElementById('clock').textContent = `${two(now.getHours())}:${two(now.getMinutes())}`;
  document.getElementById('date').textContent = `${now.getMonth() + 1}월 ${now.getDate()}일 ${days[now.getDay()]}`;
}

const player = document.getElementById('sub-video');
const face = document.getElementById('clock-face');

// `video` is the catalog's video object, or null for the clock.
function show(video) {
  if (video) {
    player.src = `app://halvora-kiosk/media/video/${encodeURIComponent(video.id)}`;
    player.hidden = false;
    face.hidden = true;
    player.play().catch(() => {});
  } else {
    player.pause();
    player.removeAttribute('src');
    player.load();
    player.hidden = true;
    face.hidden = false;
  }
  document.body.dataset.video = video ? video.id : '';
}

tick();
setInterval(tick, 1000);
on('sub-video', show);
show(await invoke('current_sub_video'));
