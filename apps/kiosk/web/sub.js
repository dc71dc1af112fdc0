// The second monitor: a clock until there is a video to show.
import './bridge.js';

const days = ['일요일', '월요일', '화요일', '수요일', '목요일', '금요일', '토요일'];
const two = (n) => String(n).padStart(2, '0');

function tick() {
  const now = new Date();
  document.getElementById('clock').textContent = `${two(now.getHours())}:${two(now.getMinutes())}`;
  document.getElementById('date').textContent = `${now.getMonth() + 1}월 ${now.getDate()}일 ${days[now.getDay()]}`;
}

tick();
setInterval(tick, 1000);
