// The desktop's page: one HTML file with its script, no build step. It
// reads the desktop's listing every 300 ms and draws each process's
// dialogs, boxes and menus, and a task bar with the notification icons and
// their balloons; a click goes back as the process driver's request.
#pragma once

namespace simdesk
{

// Turns the listing text into page elements and clicks back into requests, all inside one raw
// string that simdesk serves for "/". The script's refresh fetches /list and hands it to draw only
// when the part that can be shown differs from the last one. draw clears the three containers and
// rebuilds them line by line, so the order of lines matters: a process line sets the pid for the
// records after it, and a window line opens the body that later control and menuitem lines fill.
// Buttons call post, which sends to /act and then refreshes, so the result shows without waiting
// for the timer.
inline const char *const kPage = R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>desktop</title>
<style>
body { margin: 0; font: 13px "Liberation Sans", sans-serif; background: #3a6ea5; height: 100vh; }
#windows { padding: 12px; display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; }
.win { background: #ece9d8; border: 1px solid #0a246a; min-width: 220px; box-shadow: 2px 2px 6px #0006; }
.cap { background: #0a246a; color: white; padding: 3px 6px; font-weight: bold; }
.body { padding: 8px; display: flex; flex-direction: column; gap: 4px; }
.off { opacity: .5; }
#bar { position: fixed; bottom: 0; left: 0; right: 0; height: 30px; background: #245edb; display: flex;
       justify-content: flex-end; align-items: center; gap: 6px; padding: 0 8px; }
.icon { background: #fff; border-radius: 3px; padding: 2px 5px; cursor: default; font-size: 11px; }
.balloon { position: fixed; right: 10px; bottom: 36px; background: #ffffe1; border: 1px solid #000;
           padding: 6px; max-width: 320px; }
</style></head>
<body><div id="windows"></div><div id="balloons"></div><div id="bar"></div>
<script>
const token = new URLSearchParams(location.search).get('token');
let version = 0, last = '';
function unescape(t) { return t.replace(/\\(.)/g, (m, c) => c === 't' ? '\t' : c === 'n' ? '\n' : c); }
function post(pid, fields) {
  fetch('/act?token=' + token, {method: 'POST', body: pid + '\t' + fields.join('\t')}).then(refresh);
}
function el(tag, cls, text) { const e = document.createElement(tag); if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text; return e; }
function draw(text) {
  const wins = document.getElementById('windows'), bar = document.getElementById('bar'),
        balloons = document.getElementById('balloons');
  wins.textContent = ''; bar.textContent = ''; balloons.textContent = '';
  let pid = 0, current = null, body = null;
  for (const line of text.split('\n')) {
    const f = line.split('\t').map(unescape);
    if (f[0] === 'process') { pid = f[1]; continue; }
    if (f[0] === 'window' && f[3] !== 'window') {
      current = el('div', 'win' + (f[4] === '1' ? '' : ' off')); current.dataset.hwnd = f[1];
      current.appendChild(el('div', 'cap', f[5])); body = el('div', 'body'); current.appendChild(body);
      wins.appendChild(current);
      const hwnd = f[1], p = pid;
      if (f[3] === 'box') {
        body.appendChild(el('div', '', f[7]));
        const type = Number(f[6]) & 15;
        const buttons = type === 4 ? [[6, 'Yes'], [7, 'No']] : type === 1 ? [[1, 'OK'], [2, 'Cancel']]
                      : type === 3 ? [[6, 'Yes'], [7, 'No'], [2, 'Cancel']] : [[1, 'OK']];
        for (const [id, name] of buttons) { const b = el('button', '', name);
          b.onclick = () => post(p, ['answer', 'box', String(id)]); body.appendChild(b); }
      }
      continue;
    }
    if (f[0] === 'menuitem' && body) { const b = el('button', '', f[3].replace('&', ''));
      const p = pid, cmd = f[2]; b.onclick = () => post(p, ['answer', 'menu', cmd]); body.appendChild(b); continue; }
    if (f[0] === 'control' && body) {
      const p = pid, dialog = f[2], id = f[3], cls = f[4].toUpperCase(), on = f[5] === '1';
      let c;
      if (cls === 'EDIT') { c = el('input'); c.value = f[7]; c.onchange = () => post(p, ['type', dialog, id, c.value]); }
      else if (cls === 'BUTTON' && f[6] !== undefined && /check|enable|disable|use/i.test(f[7]) ) {
        c = el('label'); const box = el('input'); box.type = 'checkbox'; box.checked = f[6] === '1';
        box.onclick = () => post(p, ['click', dialog, id]); c.appendChild(box); c.appendChild(el('span', '', f[7])); }
      else if (cls === 'BUTTON') { c = el('button', '', f[7].replace('&', '')); c.onclick = () => post(p, ['click', dialog, id]); }
      else c = el('span', '', f[7]);
      if (!on) { c.classList.add('off'); if (c.disabled !== undefined) c.disabled = true; }
      body.appendChild(c); continue;
    }
    if (f[0] === 'tray') {
      const p = pid, hwnd = f[1], id = f[2];
      const i = el('span', 'icon', f[3].replace(/^.*#/, '#')); i.title = f[4];
      i.oncontextmenu = (e) => { e.preventDefault(); post(p, ['tray', hwnd, id, '517']); };
      i.ondblclick = () => post(p, ['tray', hwnd, id, '515']);
      bar.appendChild(i);
      if (f[6]) { const b = el('div', 'balloon'); b.appendChild(el('b', '', f[5])); b.appendChild(el('div', '', f[6]));
        balloons.appendChild(b); }
    }
  }
  document.title = 'desktop v' + version;
}
function refresh() {
  // The log of icon changes and the beep count are not drawn: a change of
  // theirs alone leaves the page as it is.
  fetch('/list?token=' + token).then(r => r.text()).then(t => {
    const shown = t.split('\n').filter(l => !l.startsWith('log\t') && !l.startsWith('beeps\t')).join('\n');
    if (shown !== last) { last = shown; version++; draw(t); }
  });
}
refresh(); setInterval(refresh, 300);
</script></body></html>
)PAGE";

} // namespace simdesk
