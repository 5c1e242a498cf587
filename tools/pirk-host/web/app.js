// pirk-host's page: shows what the host's event stream says and turns every
// click into one command line of the console's language, which the host runs
// as if it had been typed.
'use strict';

(function () {
  const token = document.querySelector('meta[name="pirk-token"]').content;
  const maxFrames = 500;
  const cards = new Map(); // client id -> {root, parts}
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

  async function run(line) {
    try {
      const response = await fetch('/api/command', {
        method: 'POST',
        headers: {'Content-Type': 'application/json', 'X-Pirk-Token': token},
        body: JSON.stringify({command: line}),
      });
      const answer = await response.json().catch(() => ({}));
      if (!response.ok) {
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

  const errorBox = document.getElementById('error');
  let errorTimer = null;
  function showError(text) {
    errorBox.textContent = text;
    errorBox.hidden = false;
    clearTimeout(errorTimer);
    errorTimer = setTimeout(hideError, 8000);
  }
  function hideError() {
    errorBox.hidden = true;
  }
  errorBox.addEventListener('click', hideError);

  // ---- Small DOM helpers ------------------------------------------------

  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (key === 'class') node.className = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (value !== undefined && value !== null) node.setAttribute(key, value);
    }
    for (const child of children) {
      if (child !== null && child !== undefined)
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function options(select, values, current) {
    select.replaceChildren(...values.map((v) => el('option', {value: v}, v)));
    select.value = current;
  }

  // A layout as the game sent it, and pretty-printed below when it is JSON.
  function renderLayout(container, layout) {
    if (layout === null || layout === undefined) {
      container.replaceChildren(el('span', {class: 'none'}, 'none set'));
      return;
    }
    const parts = [el('pre', {class: 'layout-raw'}, layout)];
    try {
      const parsed = JSON.parse(layout);
      parts.push(el('div', {class: 'label'}, 'as JSON'),
                 el('pre', {class: 'layout-pretty'}, JSON.stringify(parsed, null, 2)));
    } catch (error) {
      parts.push(el('div', {class: 'note'}, 'not JSON'));
    }
    container.replaceChildren(...parts);
  }

  function renderVariables(list, variables, session) {
    const rows = [];
    for (const [name, value] of Object.entries(session || {}))
      if (!(variables && name in variables))
        rows.push(el('dt', {title: 'set for every client'}, name, el('span', {class: 'scope'}, 'all')),
                  el('dd', {}, value));
    for (const [name, value] of Object.entries(variables || {}))
      rows.push(el('dt', {}, name), el('dd', {}, value));
    if (rows.length === 0) rows.push(el('span', {class: 'none'}, 'none set'));
    list.replaceChildren(...rows);
  }

  // ---- Client cards -----------------------------------------------------

  const controllerTypes = ['GAMEPAD', 'KEYBOARD', 'MOUSE', 'UNKNOWN_CONTROLLER_TYPE'];
  const visibilities = ['VISIBLE', 'OUT_OF_FOCUS', 'NOT_VISIBLE'];
  const pad = [['up', '▲'], ['left', '◀'], ['right', '▶'], ['down', '▼'], ['A', 'A'], ['B', 'B']];

  function makeCard(id) {
    const q = word(id);
    const parts = {};
    parts.title = el('h3');
    parts.connected = el('input', {type: 'checkbox', class: 'connected',
      onchange: (e) => run('set ' + q + ' connected ' + (e.target.checked ? 'on' : 'off'))});
    parts.interactive = el('input', {type: 'checkbox', class: 'interactive',
      onchange: (e) => run('set ' + q + ' interactive ' + (e.target.checked ? 'on' : 'off'))});
    parts.visibility = el('select', {class: 'visibility',
      onchange: (e) => run('set ' + q + ' visibility ' + e.target.value)});
    options(parts.visibility, visibilities, 'VISIBLE');
    parts.controllers = el('ul', {class: 'controllers'});

    const newType = el('select', {class: 'controller-type'});
    options(newType, controllerTypes, 'GAMEPAD');
    const newName = el('input', {class: 'controller-name', placeholder: 'name', size: 10});
    const newIndex = el('input', {class: 'controller-index', type: 'number', min: 0, value: 0, size: 3});
    const addController = el('button', {type: 'button', class: 'add-controller', onclick: () =>
      run('controller add ' + q + ' ' + newType.value + ' ' +
          word(newName.value || newType.value.toLowerCase()) + ' ' + (newIndex.value || '0'))
        .then((ok) => { if (ok) newIndex.value = String(Number(newIndex.value || 0) + 1); })}, 'Add');

    parts.layout = el('div', {class: 'layout'});
    parts.variables = el('dl', {class: 'variables'});
    parts.messages = el('ol', {class: 'messages'});
    const say = el('textarea', {class: 'say', rows: 2, placeholder: 'a message to the game (for bytes: its text, e.g. base64)'});
    const send = (kind) => run('send ' + q + ' ' + kind + ' ' + word(say.value));
    const buttons = pad.map(([text, label]) =>
      el('button', {type: 'button', class: 'pad pad-' + text, title: 'sends "' + text + '"',
        onclick: () => run('send ' + q + ' string ' + word(text))}, label));

    const root = el('article', {class: 'card', 'data-client': id},
      el('div', {class: 'card-head'}, parts.title,
        el('button', {type: 'button', class: 'remove danger', title: 'the client leaves',
          onclick: () => run('remove ' + q)}, 'Remove')),
      el('div', {class: 'states'},
        el('label', {}, parts.connected, ' connected'),
        el('label', {}, parts.interactive, ' interactive'),
        el('label', {}, parts.visibility)),
      el('details', {class: 'controller-box'},
        el('summary', {}, 'Controllers ', parts.count = el('span', {class: 'count'})),
        parts.controllers,
        el('div', {class: 'row'}, newType, newName, newIndex, addController)),
      el('div', {class: 'phone'},
        el('div', {class: 'screen'},
          el('div', {class: 'label'}, 'Layout'), parts.layout,
          el('div', {class: 'label'}, 'Variables'), parts.variables,
          el('div', {class: 'label'}, 'From the game'), parts.messages),
        el('div', {class: 'keys'}, ...buttons),
        say,
        el('div', {class: 'row'},
          el('button', {type: 'button', class: 'send-string', onclick: () => send('string')}, 'Send as string'),
          el('button', {type: 'button', class: 'send-bytes', onclick: () => send('bytes')}, 'Send as bytes'))));
    return {root, parts};
  }

  function updateCard(card, client) {
    const {parts} = card;
    const q = word(client.id);
    parts.title.replaceChildren(client.name || '(no name)', ' ',
      el('span', {class: 'badge'}, client.type), ' ', el('code', {class: 'id'}, client.id));
    parts.connected.checked = client.connected;
    parts.interactive.checked = client.interactive;
    parts.visibility.value = client.visibility;
    card.root.classList.toggle('disconnected', !client.connected);
    parts.count.textContent = '(' + client.controllers.length + ')';
    parts.controllers.replaceChildren(...client.controllers.map((c) => el('li', {'data-index': c.index},
      el('span', {}, '#' + c.index + ' ' + c.type + ' '), el('strong', {}, c.name), ' ',
      el('button', {type: 'button', class: 'rename', onclick: () => {
        const name = prompt('New name of controller #' + c.index, c.name);
        if (name !== null) run('controller rename ' + q + ' ' + c.index + ' ' + word(name));
      }}, 'Rename'),
      el('button', {type: 'button', class: 'remove-controller',
        onclick: () => run('controller remove ' + q + ' ' + c.index)}, 'Remove'))));
    const layout = client.layout !== null ? client.layout : state.session.layout;
    renderLayout(parts.layout, layout);
    if (client.layout === null && state.session.layout !== null)
      parts.layout.prepend(el('div', {class: 'note'}, 'the layout set for every client'));
    renderVariables(parts.variables, client.variables, state.session.variables);
    const messages = client.messages.concat(state.session.messages.map((m) => Object.assign({all: true}, m)));
    parts.messages.replaceChildren(...(messages.length ? messages.slice(-20).reverse().map((m) =>
      el('li', {}, el('span', {class: 'kind'}, m.kind + (m.all ? ', to all' : '')), ' ', m.text))
      : [el('span', {class: 'none'}, 'nothing yet')]));
  }

  // ---- The whole page ---------------------------------------------------

  const clientsBox = document.getElementById('clients');

  function render() {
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

    const seen = new Set();
    let previous = document.getElementById('no-clients');
    for (const client of state.clients) {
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
        card.root.remove();
        cards.delete(id);
      }
    }
    document.getElementById('no-clients').hidden = state.clients.length > 0;
    updateFilter();
  }

  // ---- The frame log ----------------------------------------------------

  const framesList = document.getElementById('frames');
  const filter = document.getElementById('log-filter');
  const filterIds = new Set();

  function updateFilter() {
    const ids = new Set(state.clients.map((c) => c.id));
    for (const node of framesList.children) if (node.dataset.client) ids.add(node.dataset.client);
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

  function addFrames(frames) {
    const time = new Date().toLocaleTimeString();
    for (const frame of frames) {
      const node = el('li', {class: frame.fromGame ? 'in' : 'out', 'data-client': frame.client},
        el('span', {class: 'time'}, time),
        el('span', {class: 'way'}, frame.fromGame ? 'game →' : '→ game'),
        el('span', {class: 'who'}, frame.client || 'all'),
        el('details', {}, el('summary', {}, frame.summary), el('code', {}, frame.text)));
      applyFilter(node);
      framesList.prepend(node);
    }
    while (framesList.children.length > maxFrames) framesList.lastElementChild.remove();
  }

  filter.addEventListener('change', () => { for (const node of framesList.children) applyFilter(node); });

  // ---- The fixed controls -----------------------------------------------

  const addName = document.getElementById('add-name');
  function addClient(type) {
    const name = addName.value.trim() ||
      {MOBILE: 'Phone', TV: 'TV', WEB: 'Web page', UNKNOWN_CLIENT_TYPE: 'Client'}[type] + ' ' +
      ((state ? state.clients.length : 0) + 1);
    run('add ' + type + ' ' + word(name)).then((ok) => { if (ok) addName.value = ''; });
  }
  for (const button of document.querySelectorAll('[data-add]'))
    button.addEventListener('click', () => addClient(button.dataset.add));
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

  // ---- The event stream -------------------------------------------------

  const stream = document.getElementById('stream');
  function connect() {
    const events = new EventSource('/events');
    let first = true;
    events.addEventListener('update', (event) => {
      const update = JSON.parse(event.data);
      if (first) { // a new stream starts with every frame the host kept
        framesList.replaceChildren();
        first = false;
      }
      state = update;
      render();
      addFrames(update.frames);
      stream.textContent = 'live';
      stream.className = 'status on';
    });
    events.addEventListener('error', () => {
      stream.textContent = 'pirk-host is not answering; retrying…';
      stream.className = 'status off';
      first = true;
    });
  }
  connect();

  // The session so far as a scenario file. The recording needs the token,
  // which a plain link cannot send, so it is fetched and saved from here.
  document.getElementById('download-recording').addEventListener('click', async () => {
    try {
      const response = await fetch('/api/recording', {headers: {'X-Pirk-Token': token}});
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
