// pirk-host's page, and a real phone's: shows what the host's event stream
// says (one snapshot, then the changes) and turns every click, press and drag
// into one command line of the console's language, which the host runs as if
// it had been typed.
'use strict';

(function () {
  const phoneMode = document.body.dataset.mode === 'phone';
  const tokenMeta = document.querySelector('meta[name="pirk-token"]');
  let token = tokenMeta ? tokenMeta.content : '';
  let runId = document.querySelector('meta[name="pirk-run"]').content;
  const maxFrames = 500;
  const cards = new Map(); // client id -> card
  let state = null;

  // ---- Commands ---------------------------------------------------------

  // One word of the command language: always quoted, so that blanks, # and
  // quotes in names and texts stay part of the word.
  function word(text) {
    return '"' + String(text)
      .replace(/\r\n?/g, '\n')
      .replace(/\\/g, '\\\\')
      .replace(/"/g, '\\"')
      .replace(/\n/g, '\\n')
      .replace(/\t/g, '\\t') + '"';
  }

  async function post(line) {
    const headers = {'Content-Type': 'application/json'};
    if (!phoneMode) headers['X-Pirk-Token'] = token;
    const response = await fetch('/api/command', {method: 'POST', headers, body: JSON.stringify({command: line})});
    const answer = await response.json().catch(() => ({}));
    return {response, answer};
  }

  async function run(line) {
    try {
      let {response, answer} = await post(line);
      // A token of an earlier run: fetch this run's and try once more.
      if (response.status === 403 && answer.reason === 'token' && !phoneMode && await refreshSession()) {
        ({response, answer} = await post(line));
      }
      if (!response.ok) {
        if (phoneMode && answer.reason === 'token')
          showError('This phone is no longer joined (pirk-host restarted?): scan the code on its page again.');
        else
          showError(line + ': ' + (answer.error || response.status + ' ' + response.statusText));
        return false;
      }
      // A success leaves an error shown: commands may finish in another order
      // than they were sent, and the error must not vanish unseen.
      return true;
    } catch (error) {
      showError(line + ': pirk-host cannot be reached (' + error.message + ')');
      return false;
    }
  }

  // Commands of one client in the order they were made, so that a release
  // never overtakes its press.
  const queues = new Map();
  function queued(id, line) {
    const next = (queues.get(id) || Promise.resolve()).then(() => run(line));
    queues.set(id, next);
    return next;
  }

  let refreshing = null;
  function refreshSession() {
    if (!refreshing) {
      refreshing = fetch('/api/session').then((r) => r.ok ? r.json() : null).then((session) => {
        if (!session) return false;
        const restarted = session.run !== runId;
        token = session.token;
        runId = session.run;
        if (restarted) showNotice('pirk-host restarted: the page now follows its new run');
        return true;
      }).catch(() => false).finally(() => { refreshing = null; });
    }
    return refreshing;
  }

  const errorBox = document.getElementById('error');
  let errorTimer = null;
  function showError(text, notice) {
    errorBox.textContent = text;
    errorBox.classList.toggle('notice', !!notice);
    errorBox.hidden = false;
    clearTimeout(errorTimer);
    errorTimer = setTimeout(hideError, 8000);
  }
  function showNotice(text) { showError(text, true); }
  function hideError() { errorBox.hidden = true; }
  errorBox.addEventListener('click', hideError);

  // ---- Small DOM helpers ------------------------------------------------

  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (key === 'class') node.className = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value);
    }
    for (const child of children) {
      if (child !== null && child !== undefined && child !== false)
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function options(select, values, current) {
    select.replaceChildren(...values.map((v) => el('option', {value: v}, v)));
    select.value = current;
  }

  // A layout as the game sent it, pretty-printed when it is JSON; behind a
  // click, since the controller shows what it asks for.
  function renderLayout(container, layout, note) {
    if (layout === null || layout === undefined) {
      container.replaceChildren(el('span', {class: 'none'}, 'none set'));
      return;
    }
    let pretty = null;
    try { pretty = JSON.stringify(JSON.parse(layout), null, 2); } catch (error) { /* not JSON */ }
    container.replaceChildren(el('details', {class: 'layout-box'},
      el('summary', {}, 'Layout ', note ? el('span', {class: 'note'}, note) : null, pretty === null ? el('span', {class: 'note'}, '(not JSON)') : null),
      el('pre', {class: 'layout-raw'}, layout),
      pretty !== null ? el('pre', {class: 'layout-pretty'}, pretty) : null));
  }

  const maxShownVariables = 200;
  function renderVariables(list, variables, session) {
    const rows = [];
    const names = Object.keys(variables || {});
    for (const [name, value] of Object.entries(session || {}))
      if (!(variables && name in variables))
        rows.push(el('dt', {title: 'set for every client'}, name, el('span', {class: 'scope'}, 'all')),
                  el('dd', {}, value));
    for (const name of names.slice(0, maxShownVariables))
      rows.push(el('dt', {}, name), el('dd', {}, variables[name]));
    if (names.length > maxShownVariables)
      rows.push(el('dt', {class: 'none'}, '…'), el('dd', {class: 'none'}, (names.length - maxShownVariables) + ' more'));
    if (rows.length === 0) rows.push(el('span', {class: 'none'}, 'none set'));
    list.replaceChildren(...rows);
  }

  // ---- The controller ---------------------------------------------------

  // What a layout asks for: JSON with "buttons" (their names, each a button
  // to hold), "stick": true for an analogue stick and "dpad": true for four
  // arrows. Without a layout of that kind the phone shows arrows, A and B.
  function controllerOf(layout) {
    let parsed = null;
    try { parsed = JSON.parse(layout); } catch (error) { /* not JSON */ }
    if (!parsed || typeof parsed !== 'object') parsed = {};
    const buttons = Array.isArray(parsed.buttons)
      ? parsed.buttons.filter((b) => typeof b === 'string' && b.length > 0 && b.length <= 16).slice(0, 8)
      : ['A', 'B'];
    const stick = parsed.stick === true;
    const dpad = parsed.dpad === true || !stick;
    return {buttons, stick, dpad};
  }

  const arrows = {ArrowUp: 'up', KeyW: 'up', ArrowDown: 'down', KeyS: 'down',
                  ArrowLeft: 'left', KeyA: 'left', ArrowRight: 'right', KeyD: 'right'};
  const arrowLabels = {up: '▲', left: '◀', right: '▶', down: '▼'};

  // The controls of one client: buttons pressed and released, the stick
  // dragged, keys while the card has the focus.
  function makeController(card) {
    const pad = {root: el('div', {class: 'controls'}), held: new Set(), shape: ''};
    let stickAt = {x: 0, y: 0};
    let stickSent = '0.00 0.00';
    let stickTimer = null;
    const say = (line) => queued(card.id, 'send ' + word(card.id) + ' string ' + word(line));

    function press(name, node) {
      if (pad.held.has(name) || !card.live) return;
      pad.held.add(name);
      if (node) node.classList.add('held');
      say('press ' + name);
    }
    function release(name, node) {
      if (!pad.held.has(name)) return;
      pad.held.delete(name);
      if (node) node.classList.remove('held');
      say('release ' + name);
    }
    function holdButton(name, label, extra) {
      const node = el('button', {type: 'button', class: 'pad pad-' + name + (extra ? ' ' + extra : ''),
        'data-button': name, title: 'hold: "press ' + name + '", let go: "release ' + name + '"'}, label);
      node.addEventListener('pointerdown', (e) => {
        e.preventDefault();
        node.setPointerCapture(e.pointerId);
        press(name, node);
      });
      for (const type of ['pointerup', 'pointercancel', 'lostpointercapture'])
        node.addEventListener(type, () => release(name, node));
      node.addEventListener('contextmenu', (e) => e.preventDefault());
      return node;
    }

    // The stick: at most one message each 50 ms while it moves, and the
    // resting position when it is let go.
    function sendStick() {
      stickTimer = null;
      const text = stickAt.x.toFixed(2) + ' ' + stickAt.y.toFixed(2);
      if (text === stickSent) return;
      stickSent = text;
      say('stick ' + text);
    }
    function moveStick(x, y) {
      const length = Math.hypot(x, y);
      if (length > 1) { x /= length; y /= length; }
      stickAt = {x, y};
      if (pad.knob) pad.knob.style.transform = 'translate(' + (x * 32) + 'px,' + (-y * 32) + 'px)';
      if (x === 0 && y === 0) { clearTimeout(stickTimer); sendStick(); }
      else if (!stickTimer) stickTimer = setTimeout(sendStick, 50);
    }
    function makeStick() {
      const knob = el('div', {class: 'knob'});
      const base = el('div', {class: 'stick', title: 'drag: "stick <x> <y>", each from -1 to 1'}, knob);
      pad.knob = knob;
      const follow = (e) => {
        const box = base.getBoundingClientRect();
        const radius = box.width / 2;
        moveStick((e.clientX - box.left - radius) / radius, -(e.clientY - box.top - radius) / radius);
      };
      base.addEventListener('pointerdown', (e) => {
        if (!card.live) return;
        e.preventDefault();
        base.setPointerCapture(e.pointerId);
        base.classList.add('held');
        follow(e);
      });
      base.addEventListener('pointermove', (e) => { if (base.hasPointerCapture(e.pointerId)) follow(e); });
      for (const type of ['pointerup', 'pointercancel', 'lostpointercapture'])
        base.addEventListener(type, () => { base.classList.remove('held'); moveStick(0, 0); });
      return base;
    }

    pad.update = (layout) => {
      const shape = JSON.stringify(controllerOf(layout));
      if (shape === pad.shape) return;
      for (const name of [...pad.held]) release(name, null);
      pad.shape = shape;
      const wanted = JSON.parse(shape);
      pad.controller = wanted;
      pad.knob = null;
      const parts = [];
      if (wanted.stick) parts.push(makeStick());
      if (wanted.dpad)
        parts.push(el('div', {class: 'dpad'}, ...['up', 'left', 'right', 'down'].map((d) => holdButton(d, arrowLabels[d]))));
      parts.push(el('div', {class: 'face'}, ...wanted.buttons.map((b) => holdButton(b, b, 'face-button'))));
      pad.root.replaceChildren(...parts);
    };

    // Keys: arrows or WASD move the stick (or press the arrows), Space and
    // Enter are the first two buttons.
    const keysDown = new Set();
    function keyStick() {
      const x = (keysDown.has('right') ? 1 : 0) - (keysDown.has('left') ? 1 : 0);
      const y = (keysDown.has('up') ? 1 : 0) - (keysDown.has('down') ? 1 : 0);
      const length = Math.hypot(x, y) || 1;
      moveStick(x / length, y / length);
    }
    function buttonNode(name) { return pad.root.querySelector('[data-button="' + CSS.escape(name) + '"]'); }
    pad.key = (e, down) => {
      const controller = pad.controller;
      if (!controller) return false;
      let name = null;
      if (arrows[e.code]) {
        const direction = arrows[e.code];
        if (controller.stick) {
          if (down) keysDown.add(direction); else keysDown.delete(direction);
          keyStick();
          return true;
        }
        name = direction;
      } else if (e.code === 'Space') {
        name = controller.buttons[0];
      } else if (e.code === 'Enter' || e.code === 'NumpadEnter') {
        name = controller.buttons[1];
      }
      if (!name) return false;
      if (down) press(name, buttonNode(name)); else release(name, buttonNode(name));
      return true;
    };
    pad.releaseAll = () => {
      for (const name of [...pad.held]) release(name, buttonNode(name));
      keysDown.clear();
      if (stickAt.x || stickAt.y) moveStick(0, 0);
    };
    return pad;
  }

  // The card whose phone takes the keys: the last one clicked or focused.
  let keyCard = null;
  function focusCard(card) {
    if (keyCard === card) return;
    if (keyCard) { keyCard.pad.releaseAll(); keyCard.root.classList.remove('keys-here'); }
    keyCard = card;
    if (card) card.root.classList.add('keys-here');
  }
  function typing(target) {
    return target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT');
  }
  document.addEventListener('keydown', (e) => {
    if (!keyCard || typing(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.repeat) { if (arrows[e.code] || e.code === 'Space' || e.code === 'Enter') e.preventDefault(); return; }
    if (keyCard.pad.key(e, true)) e.preventDefault();
  });
  document.addEventListener('keyup', (e) => {
    if (keyCard && keyCard.pad.key(e, false)) e.preventDefault();
  });
  window.addEventListener('blur', () => { if (keyCard) keyCard.pad.releaseAll(); });

  // ---- Client cards -----------------------------------------------------

  const controllerTypes = ['GAMEPAD', 'KEYBOARD', 'MOUSE', 'UNKNOWN_CONTROLLER_TYPE'];
  const visibilities = ['VISIBLE', 'OUT_OF_FOCUS', 'NOT_VISIBLE'];

  function makeCard(id) {
    const q = word(id);
    const parts = {};
    const card = {id, parts, live: true};
    card.pad = makeController(card);
    parts.title = el('h3');
    parts.connected = el('input', {type: 'checkbox', class: 'connected',
      onchange: (e) => run('set ' + q + ' connected ' + (e.target.checked ? 'on' : 'off'))});
    parts.interactive = el('input', {type: 'checkbox', class: 'interactive',
      onchange: (e) => run('set ' + q + ' interactive ' + (e.target.checked ? 'on' : 'off'))});
    parts.visibility = el('select', {class: 'visibility', 'aria-label': 'visibility',
      onchange: (e) => run('set ' + q + ' visibility ' + e.target.value)});
    options(parts.visibility, visibilities, 'VISIBLE');
    parts.controllers = el('ul', {class: 'controllers'});

    const newType = el('select', {class: 'controller-type', 'aria-label': 'controller type'});
    options(newType, controllerTypes, 'GAMEPAD');
    const newName = el('input', {class: 'controller-name', placeholder: 'name', size: 10});
    const newIndex = el('input', {class: 'controller-index', type: 'number', min: 0, value: 0, size: 3, 'aria-label': 'index'});
    const addController = el('button', {type: 'button', class: 'add-controller', onclick: () =>
      run('controller add ' + q + ' ' + newType.value + ' ' +
          word(newName.value || newType.value.toLowerCase()) + ' ' + (newIndex.value || '0'))
        .then((ok) => { if (ok) newIndex.value = String(Number(newIndex.value || 0) + 1); })}, 'Add');

    parts.layout = el('div', {class: 'layout'});
    parts.variables = el('dl', {class: 'variables'});
    parts.messages = el('ol', {class: 'messages'});
    parts.say = el('textarea', {class: 'say', rows: 2, placeholder: 'a message to the game (for bytes: its text, e.g. base64)'});
    const send = (kind) => queued(id, 'send ' + q + ' ' + kind + ' ' + word(parts.say.value));
    parts.sendString = el('button', {type: 'button', class: 'send-string', onclick: () => send('string')}, 'Send as string');
    parts.sendBytes = el('button', {type: 'button', class: 'send-bytes', onclick: () => send('bytes')}, 'Send as bytes');

    const phone = el('div', {class: 'phone', tabindex: 0, title: 'click to play with the keys'},
      el('div', {class: 'screen'}, parts.variables, el('div', {class: 'label'}, 'From the game'), parts.messages),
      card.pad.root,
      el('div', {class: 'keys-hint'}, 'keys: arrows/WASD, Space, Enter'),
      el('details', {class: 'type-box'}, el('summary', {}, 'Type a message'), parts.say,
        el('div', {class: 'row'}, parts.sendString, parts.sendBytes)),
      parts.layout);
    phone.addEventListener('pointerdown', () => focusCard(card));
    phone.addEventListener('focusin', () => focusCard(card));

    if (phoneMode) {
      card.root = el('article', {class: 'card phone-card', 'data-client': id}, el('div', {class: 'card-head'}, parts.title), phone);
      focusCard(card);
      return card;
    }
    card.root = el('article', {class: 'card', 'data-client': id},
      el('div', {class: 'card-head'}, parts.title,
        el('div', {class: 'head-buttons'},
          el('button', {type: 'button', class: 'duplicate', title: 'a new client like this one',
            onclick: () => duplicate(id)}, 'Duplicate'),
          el('button', {type: 'button', class: 'remove danger', title: 'the client leaves',
            onclick: () => run('remove ' + q)}, 'Remove'))),
      el('div', {class: 'states'},
        el('label', {}, parts.connected, ' connected'),
        el('label', {}, parts.interactive, ' interactive'),
        el('label', {}, parts.visibility)),
      el('details', {class: 'controller-box'},
        el('summary', {}, 'Controllers ', parts.count = el('span', {class: 'count'})),
        parts.controllers,
        el('div', {class: 'row'}, newType, newName, newIndex, addController)),
      phone);
    return card;
  }

  function messageText(m) {
    return el('li', {}, el('span', {class: 'kind'}, m.kind + (m.all ? ', to all' : '')), ' ', m.text);
  }

  function updateCard(card, client) {
    const {parts} = card;
    const q = word(client.id);
    parts.title.replaceChildren(client.name || '(no name)', ' ',
      el('span', {class: 'badge'}, client.type), ' ', el('code', {class: 'id'}, client.id));
    card.live = client.connected;
    card.root.classList.toggle('disconnected', !client.connected);
    for (const node of [parts.say, parts.sendString, parts.sendBytes, ...card.pad.root.querySelectorAll('button')])
      node.disabled = !client.connected;
    if (!client.connected) card.pad.releaseAll();
    if (!phoneMode) {
      parts.connected.checked = client.connected;
      parts.interactive.checked = client.interactive;
      parts.visibility.value = client.visibility;
      parts.count.textContent = '(' + client.controllers.length + ')';
      parts.controllers.replaceChildren(...client.controllers.map((c) => el('li', {'data-index': c.index},
        el('span', {}, '#' + c.index + ' ' + c.type + ' '), el('strong', {}, c.name), ' ',
        el('button', {type: 'button', class: 'rename', onclick: () => {
          const name = prompt('New name of controller #' + c.index, c.name);
          if (name !== null) run('controller rename ' + q + ' ' + c.index + ' ' + word(name));
        }}, 'Rename'),
        el('button', {type: 'button', class: 'remove-controller',
          onclick: () => run('controller remove ' + q + ' ' + c.index)}, 'Remove'))));
    }
    const own = client.layout !== null;
    const layout = own ? client.layout : state.session.layout;
    card.pad.update(layout);
    card.pad.root.querySelectorAll('button').forEach((node) => { node.disabled = !client.connected; });
    renderLayout(parts.layout, layout, !own && layout !== null ? '(set for every client)' : '');
    renderVariables(parts.variables, client.variables, state.session.variables);
    // Only what the host delivered reached the phone.
    const messages = client.messages.concat(state.session.messages.map((m) => Object.assign({all: true}, m)))
      .filter((m) => m.delivery === 'delivered');
    parts.messages.replaceChildren(...(messages.length ? messages.slice(-20).reverse().map(messageText)
      : [el('span', {class: 'none'}, 'nothing yet')]));
  }

  function freeId(base) {
    const taken = new Set(state.clients.map((c) => c.id));
    if (!taken.has(base)) return base;
    for (let n = 2; ; n += 1) if (!taken.has(base + '-' + n)) return base + '-' + n;
  }

  // A new client of the same kind, states and controllers.
  async function duplicate(id) {
    const client = state.clients.find((c) => c.id === id);
    if (!client) return;
    const copy = freeId(id + '-copy');
    const q = word(copy);
    if (!await run('add ' + client.type + ' ' + word(client.name + ' (copy)') + ' ' + q)) return;
    if (!client.connected) await run('set ' + q + ' connected off');
    if (!client.interactive) await run('set ' + q + ' interactive off');
    if (client.visibility !== 'VISIBLE') await run('set ' + q + ' visibility ' + client.visibility);
    for (const c of client.controllers)
      await run('controller add ' + q + ' ' + c.type + ' ' + word(c.name) + ' ' + c.index);
  }

  // ---- The whole page ---------------------------------------------------

  const clientsBox = document.getElementById('clients');

  function render() {
    if (!phoneMode) {
      const game = document.getElementById('game');
      const g = state.game;
      if (g.connected) {
        const reconnects = g.connections - 1;
        game.textContent = 'game connected (connection ' + g.connection + ', ' +
          (reconnects === 1 ? '1 reconnect' : reconnects + ' reconnects') + ')' +
          ' · web root ' + (g.webRoot === null ? '(not yet sent)' : g.webRoot);
      } else {
        game.textContent = g.connections ? 'game gone (' + g.connections + ' connection(s) so far)'
                                         : 'no game connected';
      }
      game.className = 'status ' + (g.connected ? 'on' : 'off');
      document.getElementById('reply').value = state.reply.mode === 'code' ? state.reply.code : state.reply.mode;
      renderLayout(document.getElementById('session-layout'), state.session.layout);
      renderVariables(document.getElementById('session-variables'), state.session.variables, null);
    }

    const shown = phoneMode ? state.clients.filter((c) => c.id === state.phone) : state.clients;
    const seen = new Set();
    let previous = document.getElementById('no-clients');
    for (const client of shown) {
      seen.add(client.id);
      let card = cards.get(client.id);
      if (!card) {
        card = makeCard(client.id);
        cards.set(client.id, card);
      }
      // In the host's order; a card is moved only when it must, since moving
      // it would take the focus from its text box.
      if (previous.nextSibling !== card.root) previous.after(card.root);
      previous = card.root;
      updateCard(card, client);
    }
    for (const [id, card] of cards) {
      if (!seen.has(id)) {
        if (keyCard === card) focusCard(null);
        card.root.remove();
        cards.delete(id);
      }
    }
    const none = document.getElementById('no-clients');
    none.hidden = shown.length > 0;
    if (phoneMode && !shown.length) none.textContent = 'This phone left the game.';
    if (!phoneMode) updateFilter();
  }

  let renderPending = false;
  function renderSoon() {
    if (renderPending) return;
    renderPending = true;
    requestAnimationFrame(() => { renderPending = false; render(); });
  }

  // One change of the stream applied to the state, as the host describes
  // them; the frames go to the log.
  function apply(change) {
    const find = (id) => id === null ? state.session : state.clients.find((c) => c.id === id);
    switch (change.type) {
    case 'game': state.game = change.game; break;
    case 'reply': state.reply = change.reply; break;
    case 'client': {
      const index = state.clients.findIndex((c) => c.id === change.client.id);
      if (index < 0) state.clients.push(change.client);
      else if (change.arrived) state.clients[index] = change.client;
      else Object.assign(state.clients[index], change.client);
      if (change.arrived) lanArrived();
      break;
    }
    case 'clientRemoved': state.clients = state.clients.filter((c) => c.id !== change.id); break;
    case 'order': {
      const byId = new Map(state.clients.map((c) => [c.id, c]));
      state.clients = change.ids.map((id) => byId.get(id)).filter(Boolean);
      break;
    }
    case 'layout': { const view = find(change.client); if (view) view.layout = change.layout; break; }
    case 'variable': { const view = find(change.client); if (view) view.variables[change.name] = change.value; break; }
    case 'message': {
      const view = find(change.client);
      if (view) {
        view.messages.push(change.message);
        if (view.messages.length > 50) view.messages.shift();
      }
      break;
    }
    case 'delivery': {
      const view = find(change.client);
      if (view) for (const m of view.messages) if (m.frame === change.frame) m.delivery = change.delivery;
      if (!phoneMode) markDelivery(change);
      break;
    }
    case 'frame': if (!phoneMode) addFrames([change.frame]); break;
    default: break;
    }
  }

  // ---- The frame log ----------------------------------------------------

  const framesList = document.getElementById('frames');
  const filter = document.getElementById('log-filter');
  const filterIds = new Set();
  const frameNodes = new Map(); // frame number -> its line

  function updateFilter() {
    const ids = new Set(state.clients.map((c) => c.id));
    for (const id of ids) {
      if (!filterIds.has(id)) {
        filterIds.add(id);
        filter.append(el('option', {value: id}, id));
      }
    }
  }

  function applyFilter(node) {
    node.hidden = filter.value !== '*' && node.dataset.client !== filter.value;
  }

  function two(n) { return String(n).padStart(2, '0'); }
  // The host's own time of the frame, to the millisecond.
  function clock(ms) {
    const t = new Date(ms);
    return two(t.getHours()) + ':' + two(t.getMinutes()) + ':' + two(t.getSeconds()) + '.' +
      String(t.getMilliseconds()).padStart(3, '0');
  }

  function addFrames(frames) {
    for (const frame of frames) {
      const node = el('li', {class: frame.fromGame ? 'in' : 'out', 'data-client': frame.client, 'data-frame': frame.number},
        el('span', {class: 'time', title: 'the host\'s time'}, clock(frame.time)),
        el('span', {class: 'way'}, frame.fromGame ? 'game →' : '→ game'),
        el('span', {class: 'who'}, frame.client || 'all'),
        el('details', {}, el('summary', {}, el('span', {class: 'what'}, frame.summary)), el('code', {}, frame.text)));
      applyFilter(node);
      framesList.prepend(node);
      frameNodes.set(frame.number, node);
      if (frame.client && !filterIds.has(frame.client)) {
        filterIds.add(frame.client);
        filter.append(el('option', {value: frame.client}, frame.client));
      }
    }
    while (framesList.children.length > maxFrames) {
      frameNodes.delete(Number(framesList.lastElementChild.dataset.frame));
      framesList.lastElementChild.remove();
    }
  }

  // How the host answered a game's message, on the message's line: struck
  // through when it was not delivered.
  function markDelivery(change) {
    const node = frameNodes.get(change.frame);
    if (!node) return;
    const delivered = change.delivery === 'delivered';
    node.classList.toggle('refused', !delivered);
    const after = typeof change.ackAfterMs === 'number' ? ', messageAck after ' + change.ackAfterMs.toFixed(3) + ' ms' : '';
    const text = delivered ? 'delivered' + after
      : change.delivery === 'unanswered' ? 'not answered: not delivered'
      : 'refused: ' + change.delivery + after;
    node.querySelector('summary').append(el('span', {class: 'delivery ' + (delivered ? 'good' : 'bad')}, text));
  }

  if (!phoneMode)
    filter.addEventListener('change', () => { for (const node of framesList.children) applyFilter(node); });

  // ---- The fixed controls -----------------------------------------------

  if (!phoneMode) {
    const addName = document.getElementById('add-name');
    const defaults = {MOBILE: 'Phone', TV: 'TV', WEB: 'Web page', UNKNOWN_CLIENT_TYPE: 'Client'};
    // "Phone 3": numbered after the clients there are.
    const nextName = (type, offset = 0) =>
      defaults[type] + ' ' + ((state ? state.clients.length : 0) + 1 + offset);
    function addClient(type) {
      const name = addName.value.trim() || nextName(type);
      run('add ' + type + ' ' + word(name)).then((ok) => { if (ok) addName.value = ''; });
    }
    for (const button of document.querySelectorAll('[data-add]'))
      button.addEventListener('click', () => addClient(button.dataset.add));
    document.getElementById('add-four').addEventListener('click', async () => {
      const base = addName.value.trim();
      addName.value = '';
      const names = [0, 1, 2, 3].map((i) => base ? base + ' ' + (i + 1) : nextName('MOBILE', i));
      for (const name of names)
        if (!await run('add MOBILE ' + word(name))) break;
    });
    document.getElementById('add-form').addEventListener('submit', (e) => {
      e.preventDefault();
      addClient('MOBILE');
    });
    document.getElementById('reply').addEventListener('change', (e) => run('reply ' + e.target.value));
    document.getElementById('send-ack').addEventListener('click', () =>
      run('ack ' + document.getElementById('ack-code').value));
    document.getElementById('send-failed').addEventListener('click', () =>
      run('failed ' + document.getElementById('failed-code').value));
    document.getElementById('drop').addEventListener('click', () => run('drop'));
  }

  // ---- Real phones ------------------------------------------------------

  // The join code is used once: after a phone joined, the page shows the next.
  const lanBox = document.getElementById('lan');
  function lanArrived() {
    if (!phoneMode && lanBox && !lanBox.hidden) showLan();
  }
  async function showLan() {
    if (phoneMode || !lanBox) return;
    try {
      const answer = await (await fetch('/api/lan')).json();
      if (!answer.url) return;
      lanBox.hidden = false;
      document.getElementById('lan-url').textContent = answer.url;
      document.getElementById('lan-url').href = answer.url;
      document.getElementById('lan-qr').src = '/api/lan/qr.svg?for=' + encodeURIComponent(answer.url.slice(-8));
    } catch (error) { /* shown again with the next snapshot */ }
  }

  // ---- The event stream -------------------------------------------------

  const stream = document.getElementById('stream');
  let events = null;
  function connect() {
    events = new EventSource('/events');
    events.addEventListener('snapshot', async (event) => {
      const snapshot = JSON.parse(event.data);
      // A new run of pirk-host: this page goes on with it.
      if (snapshot.run !== runId) {
        if (phoneMode) {
          showError('pirk-host restarted: scan the code on its page again to join.');
          events.close();
          return;
        }
        await refreshSession();
      }
      state = snapshot;
      if (!phoneMode) {
        framesList.replaceChildren();
        frameNodes.clear();
        addFrames(snapshot.frames);
        for (const view of [snapshot.session, ...snapshot.clients])
          for (const m of view.messages)
            if (m.delivery !== 'pending') markDelivery({frame: m.frame, delivery: m.delivery, ackAfterMs: m.ackAfterMs});
        showLan();
      }
      render();
      stream.textContent = 'live';
      stream.className = 'status on';
    });
    events.addEventListener('changes', (event) => {
      if (!state) return;
      for (const change of JSON.parse(event.data)) apply(change);
      renderSoon();
    });
    events.addEventListener('error', () => {
      stream.textContent = 'pirk-host is not answering; retrying…';
      stream.className = 'status off';
      // A refused stream (too many tabs, a stale phone) is not retried by the
      // browser: try again in a while.
      if (events.readyState === EventSource.CLOSED) {
        setTimeout(() => { if (events.readyState === EventSource.CLOSED) connect(); }, 3000);
      }
    });
  }
  connect();

  // A tab left in the background gives its stream up after a while, since a
  // browser opens only a few connections to one server for all its tabs;
  // back in front, it starts again from a snapshot.
  let hiddenTimer = null;
  document.addEventListener('visibilitychange', () => {
    clearTimeout(hiddenTimer);
    if (document.visibilityState === 'hidden') {
      hiddenTimer = setTimeout(() => {
        events.close();
        stream.textContent = 'paused while the tab is hidden';
        stream.className = 'status off';
      }, 10000);
    } else if (events.readyState === EventSource.CLOSED) {
      connect();
    }
  });

  // The session so far as a scenario file. The recording needs the token,
  // which a plain link cannot send, so it is fetched and saved from here.
  const download = document.getElementById('download-recording');
  if (download) download.addEventListener('click', async () => {
    try {
      const fetchRecording = () => fetch('/api/recording', {headers: {'X-Pirk-Token': token}});
      let response = await fetchRecording();
      if (response.status === 403 && await refreshSession()) response = await fetchRecording();
      if (!response.ok) {
        const body = await response.json().catch(() => ({}));
        showError(body.error || 'the recording could not be fetched (' + response.status + ')');
        return;
      }
      const link = document.createElement('a');
      link.href = URL.createObjectURL(await response.blob());
      link.download = 'session.pirk';
      document.body.append(link);
      link.click();
      link.remove();
      URL.revokeObjectURL(link.href);
    } catch (e) {
      showError('pirk-host is not answering: ' + e.message);
    }
  });
})();
