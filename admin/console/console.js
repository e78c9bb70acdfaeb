// Velmo operator console: the management port's fleet API, live over
// /v1/events. Everything the server sends (SNs, addresses, log lines, error
// texts, command texts) goes into the page as text (textContent, attribute
// values), never as markup: it comes from devices, and devices are not to be
// trusted.
'use strict';

(function () {
  const PAGE_SIZE = 100;
  const LOG_LINES = 1000;
  const LIST_GAP_MS = 500;          // device events reload the page of devices at most twice a second
  const LIST_REFRESH_MS = 5000;     // and it is reloaded this often anyway (heartbeat times)
  const CHART_SPAN_MS = 3600 * 1000;
  const CHART_STEP_MS = 10 * 1000;  // an unchanged count adds a point this often
  const STREAM_SILENCE_MS = 5000;   // stats come once a second: this long without a byte is a dead stream
  const RETRY_MIN_MS = 500;
  const RETRY_MAX_MS = 5000;
  const TOKEN_KEY = 'velmo.token';  // sessionStorage: gone with the tab
  const LANG_KEY = 'velmo.lang';    // localStorage
  const PARALLEL = 4;               // requests for single devices in flight at once
  const BULK_MAX = 10000;           // SNs in one POST /v1/commands
  const RESULTS_MAX = 20000;        // command results remembered per SN (the oldest go first)
  const DRAWER_ROWS = 50;           // history and command rows per page in the drawer
  const CSV_MAX_ROWS = 100000;      // an export stops after this many rows
  const TTLS = [3600, 86400, 7 * 86400, 30 * 86400];  // the lifetimes offered for "deliver when online"

  const TEXT = {
    zh: {
      connecting: '连接中…',
      live: '实时',
      reconnecting: '重新连接中…',
      tokenTitle: '需要访问令牌',
      tokenHelp: '此管理端口要求令牌（--admin-token-file）。令牌只保存在本标签页中。',
      tokenLabel: '令牌',
      tokenSubmit: '确定',
      tokenWrong: '令牌不正确，请重新输入。',
      tokenEmpty: '请输入令牌。',
      tokenInvalid: '令牌含有无法发送的字符。',
      groupButtons: '功能按键',
      startListen: '开始监听',
      stopListen: '停止监听',
      closeAll: '关闭连接',
      cancelRecv: '取消接收',
      clients: '在线客户端：',
      devices: '在线设备数：',
      listening: '监听中',
      notListening: '未监听',
      uptime: (text) => '已运行 ' + text,
      groupDevices: '设备',
      chartCaption: '最近一小时的在线设备数',
      chartNow: '现在',
      chartAgo: (m) => m + ' 分钟前',
      tabOnline: '在线',
      tabOffline: '离线',
      tabAll: '全部',
      filterHint: '搜索 SN 或地址',
      scope: '范围：',
      scopeNode: '本节点',
      scopeCluster: '整个集群',
      exportCsv: '导出 CSV',
      exporting: '导出中…',
      exported: (n) => '已导出 ' + n + ' 行',
      exportCut: (n) => '已导出前 ' + n + ' 行',
      noCsv: '此服务器不能导出 CSV',
      prev: '上一页',
      next: '下一页',
      range: (a, b, total) => (total === 0 ? '共 0' : a + '–' + b + ' / 共 ' + total),
      noInventory: '此服务器不保存离线设备：只能列出在线设备，按 SN 前缀搜索。',
      pageSort: '只排列本页的行',
      selectPage: '选择本页',
      selectRow: '选择',
      colNumber: '序号',
      colSn: '设备SN号',
      colAddress: '设备地址',
      colState: '状态',
      colLastSeen: '最后活动',
      colConnected: '连接时间',
      colQueued: '排队字节',
      colNode: '节点',
      colResult: '结果',
      noDevices: '没有设备',
      online: '在线',
      offlineState: '离线',
      reason_operator: '被操作员断开',
      reason_restart: '服务重启',
      reason_peer: '设备断开或无响应',
      reason_send_failed: '发送失败',
      reason_receive_failed: '接收失败',
      reasonText: (r) => '断开原因：' + r,
      justNow: '刚刚',
      secondsAgo: (n) => n + ' 秒前',
      minutesAgo: (n) => n + ' 分钟前',
      hoursAgo: (n) => n + ' 小时前',
      daysAgo: (n) => n + ' 天前',
      selected: (n) => '已选 ' + n + ' 台',
      commandHint: '命令文本',
      sendSelected: '发送给所选',
      send: '发送',
      deliverWhenOnline: '上线时送达',
      lifetime: '有效期',
      ttl_3600: '1 小时',
      ttl_86400: '1 天',
      ttl_604800: '7 天',
      ttl_2592000: '30 天',
      disconnectSelected: '断开所选',
      nothingSelected: '请先勾选设备。',
      noText: '请输入命令文本。',
      sending: '发送中…',
      querying: '查询中…',
      working: '执行中…',
      done: '完成',
      failed: (text) => '失败：' + text,
      summary: (parts) => parts.join(' · '),
      // Command outcomes, short (the list, the drawer) and long (their tooltips).
      st_taken: '已取走',
      st_queued: '已排队',
      st_not_queued: '未排队',
      st_offline: '不在线',
      st_pending: '等待上线',
      st_delivered: '已送达',
      st_expired: '已过期',
      st_dropped: '已丢弃',
      st_not_taken: '未取走',
      st_disconnected: '已断开',
      tip_taken: '设备已取走命令',
      tip_queued: '设备暂未取走，命令已排队',
      tip_not_queued: '设备队列已满，命令未排队',
      tip_offline: '设备不在线',
      tip_pending: '命令已保存，设备下次上线时送达',
      tip_delivered: '命令已在设备上线后送达',
      tip_expired: '设备在有效期内没有上线，命令未送达',
      tip_dropped: '命令已丢弃，未送达',
      tip_not_taken: '设备没有及时取走命令',
      tip_disconnected: '设备已断开',
      infoText: (i) => '版本 ' + i.version + ' · IP ' + i.ip + ' · MAC ' + i.mac + ' · 运行时间 ' + i.runtime,
      confirmDisconnect: (sn) => '断开设备 ' + sn + ' 的连接？',
      confirmDisconnectMany: (n) => '断开所选的 ' + n + ' 台设备？',
      confirmCloseAll: '关闭所有连接？所有设备和客户端都会断开。',
      close: '关闭',
      details: '详情',
      queryInfo: '查询设备信息',
      forget: '忘记此设备',
      confirmForget: (sn) => '忘记设备 ' + sn + '？它的记录、连接历史和命令记录都会删除。',
      commandBox: '发送命令',
      historyTitle: '连接历史',
      commandsTitle: '命令记录',
      older: '更早的',
      noHistory: '没有记录',
      noStore: '此服务器不保存历史',
      ev_connected: '连接',
      ev_registered: '注册',
      ev_disconnected: '断开',
      colAt: '时间',
      colText: '命令',
      colOutcome: '结果',
      colDecided: '决定于',
      d_state: '状态',
      d_address: '地址',
      d_node: '节点',
      d_first_seen: '首次出现',
      d_last_seen: '最后活动',
      d_connected_at: '连接时间',
      d_registered_at: '注册时间',
      d_last_heartbeat_at: '最后心跳',
      d_queued_bytes: '排队字节',
      d_connections: '连接次数',
      d_commands: '命令数',
      d_last_reason: '断开原因',
      unknownDevice: '没有这台设备的记录',
      expiresAt: (when) => '有效至 ' + when,
      via: (source) => '来源：' + source,
      groupLog: '日志',
      clear: '清除',
      dropped: (n) => '有 ' + n + ' 个事件未能送达，已重新载入列表和日志',
      unreachable: '无法连接管理端口，稍后重试…',
      refused: (text) => '管理端口拒绝了请求：' + text,
      langSwitch: 'English',
    },
    en: {
      connecting: 'connecting…',
      live: 'live',
      reconnecting: 'reconnecting…',
      tokenTitle: 'Access token needed',
      tokenHelp: 'This management port asks for a token (--admin-token-file). It is kept in this tab only.',
      tokenLabel: 'Token',
      tokenSubmit: 'OK',
      tokenWrong: 'Wrong token; enter it again.',
      tokenEmpty: 'Enter the token.',
      tokenInvalid: 'The token has characters that cannot be sent.',
      groupButtons: 'Controls',
      startListen: 'Start listening',
      stopListen: 'Stop listening',
      closeAll: 'Close connections',
      cancelRecv: 'Cancel transfers',
      clients: 'Online clients:',
      devices: 'Online devices:',
      listening: 'listening',
      notListening: 'not listening',
      uptime: (text) => 'up ' + text,
      groupDevices: 'Devices',
      chartCaption: 'Online devices over the last hour',
      chartNow: 'now',
      chartAgo: (m) => m + ' min ago',
      tabOnline: 'Online',
      tabOffline: 'Offline',
      tabAll: 'All',
      filterHint: 'search SN or address',
      scope: 'Scope:',
      scopeNode: 'this node',
      scopeCluster: 'whole fleet',
      exportCsv: 'Export CSV',
      exporting: 'exporting…',
      exported: (n) => n + ' rows exported',
      exportCut: (n) => 'the first ' + n + ' rows exported',
      noCsv: 'This server cannot export CSV',
      prev: 'Previous',
      next: 'Next',
      range: (a, b, total) => (total === 0 ? '0 of 0' : a + '–' + b + ' of ' + total),
      noInventory: 'This server keeps no offline devices: only online devices are listed, searched by SN prefix.',
      pageSort: 'sorts the rows of this page only',
      selectPage: 'select this page',
      selectRow: 'select',
      colNumber: '#',
      colSn: 'Device SN',
      colAddress: 'Address',
      colState: 'State',
      colLastSeen: 'Last seen',
      colConnected: 'Connected since',
      colQueued: 'Queued bytes',
      colNode: 'Node',
      colResult: 'Result',
      noDevices: 'No devices',
      online: 'online',
      offlineState: 'offline',
      reason_operator: 'closed by the operator',
      reason_restart: 'server restart',
      reason_peer: 'closed by the device or silent',
      reason_send_failed: 'a send failed',
      reason_receive_failed: 'a receive failed',
      reasonText: (r) => 'disconnected: ' + r,
      justNow: 'just now',
      secondsAgo: (n) => n + ' s ago',
      minutesAgo: (n) => n + ' min ago',
      hoursAgo: (n) => n + ' h ago',
      daysAgo: (n) => n + ' d ago',
      selected: (n) => n + ' selected',
      commandHint: 'command text',
      sendSelected: 'Send to selected',
      send: 'Send',
      deliverWhenOnline: 'deliver when online',
      lifetime: 'lifetime',
      ttl_3600: '1 hour',
      ttl_86400: '1 day',
      ttl_604800: '7 days',
      ttl_2592000: '30 days',
      disconnectSelected: 'Disconnect selected',
      nothingSelected: 'Select devices first.',
      noText: 'Enter the command text.',
      sending: 'sending…',
      querying: 'querying…',
      working: 'working…',
      done: 'done',
      failed: (text) => 'failed: ' + text,
      summary: (parts) => parts.join(' · '),
      st_taken: 'taken',
      st_queued: 'queued',
      st_not_queued: 'not queued',
      st_offline: 'offline',
      st_pending: 'pending',
      st_delivered: 'delivered',
      st_expired: 'expired',
      st_dropped: 'dropped',
      st_not_taken: 'not taken',
      st_disconnected: 'disconnected',
      tip_taken: 'the device took the command',
      tip_queued: 'not taken yet; the command waits in its queue',
      tip_not_queued: 'the device\'s queue is full; the command was not queued',
      tip_offline: 'the device is not online',
      tip_pending: 'the command is kept and leaves when the device next connects',
      tip_delivered: 'the command left when the device connected',
      tip_expired: 'the device did not connect within the lifetime; the command did not leave',
      tip_dropped: 'the command was dropped and did not reach the device',
      tip_not_taken: 'the device did not take the command in time',
      tip_disconnected: 'the device was disconnected',
      infoText: (i) => 'version ' + i.version + ' · ip ' + i.ip + ' · mac ' + i.mac + ' · runtime ' + i.runtime,
      confirmDisconnect: (sn) => 'Disconnect device ' + sn + '?',
      confirmDisconnectMany: (n) => 'Disconnect the ' + n + ' selected devices?',
      confirmCloseAll: 'Close all connections? Every device and client is disconnected.',
      close: 'Close',
      details: 'Details',
      queryInfo: 'Ask for its information',
      forget: 'Forget this device',
      confirmForget: (sn) => 'Forget device ' + sn + '? Its record, connection history and commands are deleted.',
      commandBox: 'Send a command',
      historyTitle: 'Connection history',
      commandsTitle: 'Commands',
      older: 'Older',
      noHistory: 'nothing recorded',
      noStore: 'This server keeps no history',
      ev_connected: 'connected',
      ev_registered: 'registered',
      ev_disconnected: 'disconnected',
      colAt: 'At',
      colText: 'Command',
      colOutcome: 'Outcome',
      colDecided: 'Decided',
      d_state: 'State',
      d_address: 'Address',
      d_node: 'Node',
      d_first_seen: 'First seen',
      d_last_seen: 'Last seen',
      d_connected_at: 'Connected since',
      d_registered_at: 'Registered',
      d_last_heartbeat_at: 'Last heartbeat',
      d_queued_bytes: 'Queued bytes',
      d_connections: 'Connections',
      d_commands: 'Commands',
      d_last_reason: 'Last disconnection',
      unknownDevice: 'Nothing is recorded about this device',
      expiresAt: (when) => 'until ' + when,
      via: (source) => 'from ' + source,
      groupLog: 'Log',
      clear: 'Clear',
      dropped: (n) => n + ' events were dropped; the list and the log were reloaded',
      unreachable: 'The management port cannot be reached; trying again…',
      refused: (text) => 'The management port refused the request: ' + text,
      langSwitch: '中文',
    },
  };

  const $ = (id) => document.getElementById(id);
  const SVG_NS = 'http://www.w3.org/2000/svg';

  let lang = 'zh';
  let token = '';
  let running = false;          // the token (if any) was taken; the page is live
  let lastStats = null;
  let clockSkew = 0;            // server clock minus ours, from the stats

  // ---- settings that outlive a call -------------------------------------

  function storageGet(store, key) {
    try {
      return store.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function storageSet(store, key, value) {
    try {
      if (value === null) store.removeItem(key);
      else store.setItem(key, value);
    } catch (e) {
      // private mode or storage off: the setting lasts as long as the page
    }
  }

  // ---- language ---------------------------------------------------------

  function t(key, ...args) {
    const value = (TEXT[lang] || TEXT.zh)[key];
    if (value === undefined) return key;
    return typeof value === 'function' ? value(...args) : value;
  }

  // Whether `key` has a text (keys made from what the server sends may not).
  function known(key) {
    return Object.prototype.hasOwnProperty.call(TEXT[lang] || TEXT.zh, key);
  }

  function applyLang() {
    document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
    for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
    for (const el of document.querySelectorAll('[data-i18n-placeholder]')) {
      el.placeholder = t(el.dataset.i18nPlaceholder);
    }
    for (const el of document.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
    $('lang-switch').textContent = t('langSwitch');
    fillTtlChoices($('bulk-ttl'));
    fillTtlChoices($('drawer-ttl'));
    if (lastStats) showStats(lastStats);
    showRange();
    showSortMarks();
    showSelection();
    if (list.note && !$('list-note').hidden) $('list-note').textContent = list.note();
    drawChart();
    for (const row of rows.values()) fillRow(row);
    showDrawer();
  }

  // Sets `el` to the text of `key`, and keeps it so across language switches.
  function setKeyed(el, key) {
    el.dataset.i18n = key;
    el.textContent = t(key);
  }

  // ---- requests ---------------------------------------------------------

  class Unauthorized extends Error {}

  // fetch() with the headers every request needs: the token when there is
  // one, and X-Velmo-Request, without which a state change is refused.
  async function request(method, path, body, signal) {
    const headers = new Headers();
    headers.set('X-Velmo-Request', '1');
    if (token) headers.set('Authorization', 'Bearer ' + token);
    const init = { method, headers, cache: 'no-store', credentials: 'same-origin' };
    if (body !== undefined) init.body = body;
    if (signal) init.signal = signal;
    const res = await fetch(path, init);
    if (res.status === 401) {
      unauthorized();
      throw new Unauthorized('unauthorized');
    }
    return res;
  }

  async function readJson(res) {
    try {
      return await res.json();
    } catch (e) {
      return null;
    }
  }

  // "504 no answer": the status and the server's error text.
  function errorText(res, body) {
    const what = body && typeof body === 'object' ? body.error || body.status : '';
    return String(res.status) + (what ? ' ' + String(what) : ' ' + res.statusText);
  }

  function deviceUrl(sn, rest) {
    return '/v1/devices/' + encodeURIComponent(sn) + (rest || '');
  }

  // ---- token ------------------------------------------------------------

  function unauthorized() {
    const hadToken = token !== '';
    token = '';
    storageSet(sessionStorage, TOKEN_KEY, null);
    stopLive();
    showTokenForm(hadToken ? 'tokenWrong' : null);
  }

  function showTokenForm(errorKey) {
    const overlay = $('token-overlay');
    const wasHidden = overlay.hidden;
    overlay.hidden = false;
    if (errorKey) setKeyed($('token-error'), errorKey);
    if (wasHidden || errorKey) {
      const input = $('token-input');
      input.value = '';
      input.focus();
    }
  }

  function hideTokenForm() {
    $('token-overlay').hidden = true;
    $('token-error').textContent = '';
    delete $('token-error').dataset.i18n;
  }

  async function onTokenSubmit(event) {
    event.preventDefault();
    const value = $('token-input').value.trim();
    if (value === '') return setKeyed($('token-error'), 'tokenEmpty');
    // A header carries Latin-1 only; anything else would make fetch() throw.
    if (!/^[\x20-\x7e\xa0-\xff]+$/.test(value)) return setKeyed($('token-error'), 'tokenInvalid');
    $('token-error').textContent = '';
    delete $('token-error').dataset.i18n;
    token = value;
    storageSet(sessionStorage, TOKEN_KEY, value);
    await tryStart();
  }

  // ---- start and stop ---------------------------------------------------

  let startRetry = null;

  // Checks the access with /v1/stats and, when it is granted, goes live.
  async function tryStart() {
    clearTimeout(startRetry);
    let res;
    try {
      res = await request('GET', '/v1/stats');
    } catch (e) {
      if (e instanceof Unauthorized) return;
      showPageError(t('unreachable'));
      startRetry = setTimeout(tryStart, 2000);  // the server is away: try again
      return;
    }
    if (!res.ok) {
      // 403 for a Host the port does not serve, say: tell the operator.
      showPageError(t('refused', errorText(res, await readJson(res))));
      startRetry = setTimeout(tryStart, 2000);
      return;
    }
    const stats = await readJson(res);
    showPageError('');
    hideTokenForm();
    if (stats) onStats(stats);
    if (running) return;
    running = true;
    loadCluster();
    loadHistory();
    runEvents();
  }

  // One node of a fleet: the list may show the whole fleet.
  async function loadCluster() {
    try {
      const res = await request('GET', '/v1/cluster');
      const body = res.ok ? await readJson(res) : null;
      $('scope-box').hidden = !(body && body.enabled === true);
    } catch (e) {
      if (!(e instanceof Unauthorized)) console.warn('velmo console: cluster', e);
    }
  }

  function showPageError(text) {
    const el = $('page-error');
    el.textContent = text;
    el.hidden = text === '';
  }

  function stopLive() {
    running = false;
    if (stream.abort) stream.abort.abort();
    setConnState('connecting', false);
  }

  // ---- the event stream -------------------------------------------------

  const stream = { abort: null, lastData: 0, open: false, generation: 0 };

  function setConnState(key, up) {
    const el = $('conn-state');
    setKeyed(el, key);
    el.classList.toggle('conn-up', up);
    el.classList.toggle('conn-down', !up);
  }

  // Reads /v1/events for as long as the page is live, with fetch() (an
  // EventSource could not send the token), and reconnects after a short
  // pause whenever the stream ends.
  async function runEvents() {
    const generation = ++stream.generation;
    let retry = RETRY_MIN_MS;
    while (running && generation === stream.generation) {
      const abort = new AbortController();
      stream.abort = abort;
      try {
        const res = await request('GET', '/v1/events', undefined, abort.signal);
        if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
        stream.open = true;
        stream.lastData = Date.now();
        setConnState('live', true);
        onStreamOpen();
        // The pause before the next attempt starts over only for a stream
        // that carried events, not for one that opens and ends at once.
        await readEvents(res.body.getReader(), abort.signal, () => { retry = RETRY_MIN_MS; });
      } catch (e) {
        if (e instanceof Unauthorized) return;
      } finally {
        stream.open = false;
      }
      if (!running || generation !== stream.generation) return;
      setConnState('reconnecting', false);
      await new Promise((resolve) => setTimeout(resolve, retry));
      retry = Math.min(retry * 2, RETRY_MAX_MS);
    }
  }

  // Reads server-sent events from `reader` until it ends or `signal` aborts;
  // `onFirst` runs once, when the first event arrives.
  async function readEvents(reader, signal, onFirst) {
    const decoder = new TextDecoder();
    let buffer = '';
    const cancel = () => reader.cancel().catch(() => {});
    signal.addEventListener('abort', cancel);
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        stream.lastData = Date.now();
        buffer += decoder.decode(value, { stream: true });
        // Events end with an empty line; a line ends with \n, \r\n or \r. A
        // \r at the very end waits for the next chunk: it may be half a \r\n.
        const held = buffer.endsWith('\r') ? '\r' : '';
        buffer = buffer.slice(0, buffer.length - held.length).replace(/\r\n?/g, '\n') + held;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          if (onFirst) {
            onFirst();
            onFirst = null;
          }
          dispatchBlock(block);
        }
      }
    } finally {
      signal.removeEventListener('abort', cancel);
    }
  }

  function dispatchBlock(block) {
    let name = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      if (line === '' || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length === 0) return;
    let payload;
    try {
      payload = JSON.parse(data.join('\n'));
    } catch (e) {
      return;
    }
    try {
      onEvent(name, payload);
    } catch (e) {
      console.error('velmo console: event ' + name, e);
    }
  }

  let droppedNote = null;

  function onEvent(name, payload) {
    if (name === 'stats') {
      onStats(payload);
    } else if (name === 'log') {
      onLogLine(typeof payload.line === 'string' ? payload.line : String(payload.line));
    } else if (name === 'device') {
      scheduleList();
      if (drawer.sn !== null && String(payload.sn) === drawer.sn) scheduleDrawer();
    } else if (name === 'command') {
      onCommandEvent(payload);
    } else if (name === 'dropped') {
      $('log-note').textContent = t('dropped', Number(payload.dropped) || 0);
      clearTimeout(droppedNote);
      droppedNote = setTimeout(() => { $('log-note').textContent = ''; }, 15000);
      scheduleList();
      seedLog();
    }
  }

  // After a (re)connect whatever happened meanwhile is unknown: reload.
  function onStreamOpen() {
    scheduleList();
    seedLog();
    if (drawer.sn !== null) scheduleDrawer();
  }

  // A stream that has gone quiet (a half-open connection) is ended, so the
  // loop above reconnects.
  setInterval(() => {
    if (running && stream.open && Date.now() - stream.lastData > STREAM_SILENCE_MS && stream.abort) {
      stream.abort.abort();
    }
  }, 1000);

  // ---- counters and chart -----------------------------------------------

  const chart = { points: [] };  // {t: ms (our clock), v: devices}, oldest first

  function onStats(stats) {
    lastStats = stats;
    if (typeof stats.started_at === 'string' && typeof stats.uptime_s === 'number') {
      const started = Date.parse(stats.started_at);
      if (!Number.isNaN(started)) clockSkew = started + stats.uptime_s * 1000 - Date.now();
    }
    showStats(stats);
    addPoint(Date.now(), Number(stats.devices) || 0);
    drawChart();
  }

  function showStats(stats) {
    $('client-count').textContent = String(Number(stats.clients) || 0);
    $('device-count').textContent = String(Number(stats.devices) || 0);
    const listen = $('listen-state');
    setKeyed(listen, stats.listening ? 'listening' : 'notListening');
    listen.classList.toggle('on', !!stats.listening);
    listen.classList.toggle('off', !stats.listening);
    $('uptime').textContent = t('uptime', formatDuration(Number(stats.uptime_s) || 0));
    if (!list.counts) showCounts();  // without the inventory's counts the statistics tell the online one
  }

  function formatDuration(seconds) {
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = Math.floor(seconds % 60);
    const two = (n) => String(n).padStart(2, '0');
    return (d > 0 ? d + 'd ' : '') + two(h) + ':' + two(m) + ':' + two(s);
  }

  function addPoint(t, v) {
    const points = chart.points;
    const last = points[points.length - 1];
    if (last && t < last.t) return;
    if (!last || last.v !== v || t - last.t >= CHART_STEP_MS) points.push({ t, v });
    // Keep one point older than the hour: the line starts at the left edge.
    const from = Date.now() - CHART_SPAN_MS;
    let drop = 0;
    while (drop + 1 < points.length && points[drop + 1].t <= from) drop++;
    if (drop > 0) points.splice(0, drop);
  }

  async function loadHistory() {
    let res;
    try {
      res = await request('GET', '/v1/stats/history');
    } catch (e) {
      return;
    }
    if (!res.ok) return;  // 404: a server without history; the chart starts now
    const body = await readJson(res);
    if (!body || !Array.isArray(body.samples)) return;
    const seeded = [];
    for (const s of body.samples) {
      const at = Date.parse(s.at);
      if (Number.isNaN(at)) continue;
      seeded.push({ t: at - clockSkew, v: Number(s.devices) || 0 });
    }
    seeded.sort((a, b) => a.t - b.t);
    // What came live meanwhile goes after the history.
    const newest = seeded.length ? seeded[seeded.length - 1].t : -Infinity;
    chart.points = seeded.concat(chart.points.filter((p) => p.t > newest));
    drawChart();
  }

  function svg(name, attrs, text) {
    const el = document.createElementNS(SVG_NS, name);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    if (text !== undefined) el.textContent = text;
    return el;
  }

  // The top of the chart's scale for counts up to `v`, and its step: the
  // smallest step of 1, 2, 2.5 or 5 times a power of ten that reaches `v` in at
  // most five steps, so the line fills most of the height (10 009 devices:
  // steps of 2500 up to 12 500, not an axis to 20 000).
  function niceScale(v) {
    if (v <= 1) return { max: 1, step: 1 };
    for (let power = 1; ; power *= 10) {
      for (const m of [1, 2, 2.5, 5]) {
        const step = m * power;
        if (!Number.isInteger(step)) continue;
        const n = Math.ceil(v / step);
        if (n <= 5) return { max: n * step, step };
      }
    }
  }

  function drawChart() {
    const box = $('device-chart');
    const W = 480;
    const H = 130;
    const L = 48;
    const R = 14;
    const T = 10;
    const B = 26;
    const now = Date.now();
    const from = now - CHART_SPAN_MS;
    const points = chart.points;
    let top = 0;
    for (const p of points) top = Math.max(top, p.v);
    const scale = niceScale(top);
    const max = scale.max;
    const x = (t) => L + (Math.max(t, from) - from) / CHART_SPAN_MS * (W - L - R);
    const y = (v) => T + (1 - v / max) * (H - T - B);
    const parts = [];

    for (let m = 60; m >= 0; m -= 15) {
      const gx = x(now - m * 60000).toFixed(1);
      parts.push(svg('line', { class: 'grid', x1: gx, x2: gx, y1: T, y2: H - B }));
      parts.push(svg('text', { x: gx, y: H - 8, 'text-anchor': m === 60 ? 'start' : m === 0 ? 'end' : 'middle' },
        m === 0 ? t('chartNow') : t('chartAgo', m)));
    }
    const ticks = [];
    for (let v = 0; v <= max; v += scale.step) ticks.push(v);
    for (const v of ticks) {
      const gy = y(v).toFixed(1);
      parts.push(svg('line', { class: 'grid', x1: L, x2: W - R, y1: gy, y2: gy }));
      parts.push(svg('text', { x: L - 6, y: (Number(gy) + 4).toFixed(1), 'text-anchor': 'end' }, String(v)));
    }
    parts.push(svg('line', { class: 'axis', x1: L, x2: L, y1: T, y2: H - B }));
    parts.push(svg('line', { class: 'axis', x1: L, x2: W - R, y1: H - B, y2: H - B }));

    // From the last point before the hour on (it starts the line at the left edge).
    const visible = points.filter((p, i) => p.t >= from || i === points.length - 1 || points[i + 1].t > from);
    if (visible.length > 0) {
      // A count holds until the next sample: a step line up to now.
      let d = 'M' + x(visible[0].t).toFixed(1) + ' ' + y(visible[0].v).toFixed(1);
      for (let i = 1; i < visible.length; i++) {
        d += ' H' + x(visible[i].t).toFixed(1) + ' V' + y(visible[i].v).toFixed(1);
      }
      d += ' H' + x(now).toFixed(1);
      const base = y(0).toFixed(1);
      parts.push(svg('path', { class: 'area', d: d + ' V' + base + ' H' + x(visible[0].t).toFixed(1) + ' Z' }));
      parts.push(svg('path', { id: 'device-series', class: 'series', d }));
    }
    box.replaceChildren(...parts);
  }

  // ---- the device list --------------------------------------------------

  // What the list shows: a tab (online, offline, all), a search (a substring
  // of the SN or the address), an order, and the node or the whole fleet.
  // The server sorts by SN, address and last seen; the other columns (state,
  // connected since, queued bytes) are sorted here, within the page shown.
  const SERVER_SORTS = { sn: true, address: true, last_seen: true };
  const view = { state: 'online', sort: 'sn', order: 'asc' };

  const rows = new Map();  // SN + node + socket -> row; a row keeps its check box across reloads
  // Pages follow the server's cursor when it gives one (`next`): `cursor` is
  // where the shown page starts (null: at the start), `back` the starts of
  // the pages before it, `next` where the following one starts (null: none).
  // `offset` then only numbers the rows. A server that gives no cursor is
  // paged by offset. `legacy`: the server has no inventory to ask (its
  // answers carry no `counts`, or it is off or busy: 503): only online
  // devices are listed, searched by SN prefix; after a 503 the inventory is
  // asked again at `retryAt`.
  const list = {
    offset: 0, total: 0, shown: 0, busy: false, dirty: false, timer: null, last: 0,
    cursor: null, back: [], next: null, byCursor: false, legacy: false, retryAt: 0, counts: null, devices: [],
  };
  const INVENTORY_RETRY_MS = 30000;

  // Back to the first page (the tab, the search, the order or the scope changed).
  function firstPage() {
    list.offset = 0;
    list.cursor = null;
    list.back = [];
    list.next = null;
  }

  function scope() {
    return $('scope').value;
  }

  // Asks for a reload of the page of devices, at most one per LIST_GAP_MS
  // and one at a time; asks that come meanwhile fold into the next one.
  function scheduleList() {
    list.dirty = true;
    if (list.busy || list.timer || !running) return;
    const wait = Math.max(0, list.last + LIST_GAP_MS - Date.now());
    list.timer = setTimeout(runList, wait);
  }

  async function runList() {
    list.timer = null;
    if (!running) return;
    list.dirty = false;
    list.busy = true;
    list.last = Date.now();
    try {
      await loadDevices();
    } catch (e) {
      if (!(e instanceof Unauthorized)) console.warn('velmo console: device list', e);
    } finally {
      list.busy = false;
      if (list.dirty) scheduleList();
    }
  }

  // Whether the list asks the registry of connected devices (by SN prefix)
  // rather than the inventory: without an inventory, and for the fleet's
  // online devices (the registry knows them as they are now).
  function byRegistry() {
    return list.legacy || (scope() === 'cluster' && view.state === 'online');
  }

  // The query of the list as shown (tab, search, order, scope), without a page.
  function viewQuery() {
    const query = new URLSearchParams();
    const search = $('sn-filter').value;
    if (byRegistry()) {
      query.set('prefix', search);
    } else {
      query.set('state', view.state);
      if (search !== '') query.set('q', search);
      if (SERVER_SORTS[view.sort] && (view.sort !== 'sn' || view.order !== 'asc')) {
        query.set('sort', view.sort);
        query.set('order', view.order);
      }
    }
    if (scope() === 'cluster') query.set('scope', 'cluster');
    return query;
  }

  // A key for what the list shows: an answer for another one is stale.
  function viewKey() {
    return [view.state, view.sort, view.order, $('sn-filter').value, scope(), byRegistry()].join('\u0000');
  }

  async function loadDevices() {
    if (list.legacy && list.retryAt !== 0 && Date.now() >= list.retryAt) {
      list.legacy = false;  // the inventory again, after it was off or busy
      list.retryAt = 0;
      $('list-note').hidden = true;
    }
    if (list.legacy && view.state !== 'online') {
      // Nothing but online devices to show: the offline tab stays empty.
      showDevices(view.state === 'all' ? list.devices : [], 0, view.state === 'all' ? list.total : 0);
      if (view.state === 'offline') return;
    }
    const asked = viewKey();
    const askedOffset = list.offset;
    const askedCursor = list.cursor;
    const query = viewQuery();
    query.set('limit', String(PAGE_SIZE));
    if (askedCursor) {
      query.set('after', askedCursor.after);
      if (askedCursor.node !== undefined) query.set('after_node', askedCursor.node);
      if (askedCursor.index !== undefined) query.set('after_index', String(askedCursor.index));
    } else if (scope() === 'cluster') {
      query.set('after', '');  // the fleet's list is paged by cursor only
    } else if (list.byCursor === false && askedOffset > 0) {
      query.set('offset', String(askedOffset));
    }
    const res = await request('GET', '/v1/devices?' + query.toString());
    if (res.status === 503 && !byRegistry() && scope() === 'node') {
      // The inventory is off or cannot answer now: the connected devices meanwhile.
      const why = errorText(res, await readJson(res));
      list.legacy = true;
      list.retryAt = Date.now() + INVENTORY_RETRY_MS;
      showLegacy(why);
      firstPage();
      list.dirty = true;
      return;
    }
    if (!res.ok) throw new Error(errorText(res, await readJson(res)));
    const body = await readJson(res);
    if (!body || !Array.isArray(body.devices)) throw new Error('malformed device list');
    if (asked !== viewKey() || askedOffset !== list.offset || askedCursor !== list.cursor) {
      // The operator turned the page or changed the view meanwhile: this
      // answer is for a page nobody looks at any more.
      list.dirty = true;
      return;
    }
    if (scope() === 'node' && !byRegistry() && (typeof body.counts !== 'object' || body.counts === null)) {
      // A server without the inventory: it ignored state and q.
      list.legacy = true;
      showLegacy();
      firstPage();
      list.dirty = true;
      return;
    }
    list.counts = typeof body.counts === 'object' && body.counts !== null ? body.counts : null;
    showCounts();
    const total = Number(body.total) || 0;
    if (body.next !== undefined) {
      list.byCursor = true;
      if (body.devices.length === 0 && list.cursor) {
        // The devices of this page left: back one page.
        list.cursor = list.back.pop() || null;
        list.offset = Math.max(0, list.offset - PAGE_SIZE);
        list.dirty = true;
        return;
      }
      list.next = body.next === null ? null : {
        after: String(body.next),
        node: body.next_node === undefined ? undefined : String(body.next_node),
        index: typeof body.next_index === 'number' ? body.next_index : undefined,
      };
      showDevices(body.devices, list.offset, total);
      return;
    }
    list.byCursor = false;
    if (body.devices.length === 0 && total > 0 && list.offset > 0) {
      // Devices left and the page is past the end: go to the last one.
      list.offset = Math.floor((total - 1) / PAGE_SIZE) * PAGE_SIZE;
      list.dirty = true;
      return;
    }
    showDevices(body.devices, Number(body.offset) || 0, total);
  }

  // The note over the list: only online devices are shown, and why.
  function showLegacy(why) {
    const note = $('list-note');
    delete note.dataset.i18n;
    list.note = () => t('noInventory') + (why ? ' (' + why + ')' : '');
    note.textContent = list.note();
    note.hidden = false;
    showCounts();
  }

  // The tabs' counts: the server's when it gives them, else only the online
  // one is known (the counter of the statistics).
  function showCounts() {
    const c = list.counts;
    const online = c ? c.online : lastStats ? lastStats.devices : undefined;
    const show = (id, v) => setText($(id), v === undefined || v === null ? '' : '(' + String(Number(v) || 0) + ')');
    show('count-online', online);
    show('count-offline', c ? c.offline : undefined);
    show('count-all', c ? c.all : undefined);
  }

  // The rows of the page, sorted here when the order is one the server does
  // not know.
  function ordered(devices) {
    if (SERVER_SORTS[view.sort] && !(byRegistry() && view.sort !== 'sn')) return devices;
    const key = {
      sn: (d) => String(d.sn),
      address: (d) => addressOf(d),
      state: (d) => (isOnline(d) ? 0 : 1),
      last_seen: (d) => timeOf(lastSeenOf(d)),
      connected_at: (d) => (isOnline(d) ? timeOf(d.connected_at) : -1),
      queued_bytes: (d) => (isOnline(d) ? Number(d.queued_bytes) || 0 : -1),
    }[view.sort];
    const sign = view.order === 'desc' ? -1 : 1;
    return devices.map((d, i) => ({ d, i, k: key(d) })).sort((a, b) => {
      if (a.k < b.k) return -sign;
      if (a.k > b.k) return sign;
      return a.i - b.i;
    }).map((x) => x.d);
  }

  function showDevices(devices, offset, total) {
    const tbody = $('device-rows');
    const seen = new Set();
    list.devices = devices;
    ordered(devices).forEach((d, i) => {
      const sn = String(d.sn);
      const key = sn + '\u0000' + String(d.node || '') + '\u0000' + (isOnline(d) ? String(d.socket) : 'off');
      let row = rows.get(key);
      if (!row) {
        row = makeRow(sn);
        rows.set(key, row);
      }
      row.data = d;
      row.number = offset + i + 1;
      fillRow(row);
      seen.add(key);
      const at = tbody.children[i];
      if (at !== row.tr) tbody.insertBefore(row.tr, at || null);
    });
    for (const [key, row] of rows) {
      if (!seen.has(key)) {
        row.tr.remove();
        rows.delete(key);
      }
    }
    list.total = total;
    list.shown = devices.length;
    list.offset = offset;
    $('device-empty').hidden = devices.length > 0;
    showRange();
    showSelection();
  }

  function showRange() {
    const first = list.shown > 0 ? list.offset + 1 : 0;
    const last = list.offset + list.shown;
    $('page-range').textContent = t('range', first, last, list.total);
    if (list.byCursor || scope() === 'cluster') {
      $('page-prev').disabled = list.cursor === null;
      $('page-next').disabled = list.next === null;
      return;
    }
    $('page-prev').disabled = list.offset <= 0;
    $('page-next').disabled = list.offset + PAGE_SIZE >= list.total;
  }

  function showSortMarks() {
    for (const th of document.querySelectorAll('#device-table th[data-sort]')) {
      const on = th.dataset.sort === view.sort;
      th.setAttribute('aria-sort', on ? (view.order === 'asc' ? 'ascending' : 'descending') : 'none');
      th.querySelector('.arrow').textContent = on ? (view.order === 'asc' ? '▲' : '▼') : '';
      const byPage = !SERVER_SORTS[th.dataset.sort] || (byRegistry() && th.dataset.sort !== 'sn');
      th.title = byPage ? t('pageSort') : '';
    }
  }

  function isOnline(d) {
    return d.online !== false;  // a server without the inventory lists online devices only
  }

  function timeOf(iso) {
    if (typeof iso !== 'string') return -1;
    const ms = Date.parse(iso);
    return Number.isNaN(ms) ? -1 : ms;
  }

  // The device's last sign of life: its last heartbeat while it is online
  // (the inventory writes last_seen every few seconds only), else last_seen.
  function lastSeenOf(d) {
    const candidates = [d.last_seen, isOnline(d) ? d.last_heartbeat_at : null, isOnline(d) ? d.registered_at : null];
    let best = null;
    for (const c of candidates) if (timeOf(c) > timeOf(best)) best = c;
    return best;
  }

  // "1.2.3.4" for the list: the device's address now, or the last one it had.
  function addressOf(d) {
    if (isOnline(d) && d.ip !== undefined) return String(d.ip);
    const last = typeof d.last_address === 'string' ? d.last_address : '';
    const m = /^\[?([^\]]*?)\]?:\d+$/.exec(last);
    return m ? m[1] : last;
  }

  function fullAddressOf(d) {
    if (isOnline(d) && d.ip !== undefined && d.port !== undefined) return String(d.ip) + ':' + String(d.port);
    return typeof d.last_address === 'string' ? d.last_address : '';
  }

  // "3 min ago" from an IsoTime, on the server's clock.
  function relative(iso) {
    const at = timeOf(iso);
    if (at < 0) return '';
    const s = Math.max(0, Math.floor((Date.now() + clockSkew - at) / 1000));
    if (s < 5) return t('justNow');
    if (s < 60) return t('secondsAgo', s);
    if (s < 3600) return t('minutesAgo', Math.floor(s / 60));
    if (s < 86400) return t('hoursAgo', Math.floor(s / 3600));
    return t('daysAgo', Math.floor(s / 86400));
  }

  function reasonText(reason) {
    if (typeof reason !== 'string' || reason === '') return '';
    return known('reason_' + reason) ? t('reason_' + reason) : reason;
  }

  function td(className) {
    const cell = document.createElement('td');
    if (className) cell.className = className;
    return cell;
  }

  function makeRow(sn) {
    const row = { sn, data: null, number: 0 };
    const tr = document.createElement('tr');
    tr.dataset.sn = sn;
    row.tr = tr;
    const check = td('check');
    row.box = document.createElement('input');
    row.box.type = 'checkbox';
    row.box.className = 'pick';
    check.append(row.box);
    row.num = td('num');
    row.snCell = td('sn');
    row.snCell.textContent = sn;
    row.snCell.tabIndex = 0;
    row.address = td('address');
    row.state = td('state');
    row.seen = td('time seen');
    row.seenRel = document.createElement('span');
    row.seenAbs = document.createElement('span');
    row.seenAbs.className = 'abs';
    row.seen.append(row.seenRel, row.seenAbs);
    row.connected = td('time connected');
    row.queued = td('queued');
    row.node = td('node-col');
    row.resultCell = td('result');
    tr.append(check, row.num, row.snCell, row.address, row.state, row.seen, row.connected, row.queued, row.node,
      row.resultCell);

    row.box.addEventListener('change', () => {
      if (row.box.checked) selection.add(sn);
      else selection.delete(sn);
      showSelection();
    });
    tr.addEventListener('click', (e) => {
      if (e.target === row.box || e.target === check) return;
      openDrawer(sn);
    });
    row.snCell.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') openDrawer(sn);
    });
    return row;
  }

  function fillRow(row) {
    const d = row.data;
    if (!d) return;
    const online = isOnline(d);
    setText(row.num, String(row.number));
    setText(row.address, addressOf(d));
    row.address.title = fullAddressOf(d) + (online && d.socket !== undefined ? ', socket ' + d.socket : '');
    setText(row.state, online ? t('online') : t('offlineState'));
    row.state.className = 'state ' + (online ? 'on' : 'off');
    row.state.title = online ? '' : reasonText(d.last_reason);
    const seen = lastSeenOf(d);
    setText(row.seenRel, relative(seen));
    setText(row.seenAbs, shortTime(seen).slice(5));
    row.seen.title = shortTime(seen);
    setText(row.connected, online ? shortTime(d.connected_at) : '');
    setText(row.queued, online && d.queued_bytes !== undefined ? String(Number(d.queued_bytes) || 0) : '');
    setText(row.node, d.node === undefined ? '' : String(d.node));
    row.box.checked = selection.has(row.sn);
    row.box.title = t('selectRow');
    row.tr.classList.toggle('selected', row.box.checked);
    row.tr.classList.toggle('open', drawer.sn === row.sn);
    showResult(row);
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // "2026-12-10T23:18:17+01:00" -> "2026-12-10 23:18:17" (the server's local time).
  function shortTime(iso) {
    if (typeof iso !== 'string') return '';
    return iso.slice(0, 19).replace('T', ' ');
  }

  // ---- command results --------------------------------------------------

  // The last result per SN: a class, its text and tooltip in the current
  // language, and the status and id when it was a command.
  const results = new Map();

  function setResult(sn, result) {
    results.delete(sn);
    results.set(sn, result);
    if (results.size > RESULTS_MAX) results.delete(results.keys().next().value);
    for (const row of rows.values()) if (row.sn === sn) showResult(row);
  }

  function statusResult(status, id) {
    const s = String(status);
    const cls = STATUS_CLASS[s] || 'bad';
    return {
      cls, status: s, id,
      text: () => (known('st_' + s) ? t('st_' + s) : s),
      tip: () => (known('tip_' + s) ? t('tip_' + s) : ''),
    };
  }

  function textResult(cls, text) {
    return { cls, text };
  }

  function showResult(row) {
    const cell = row.resultCell;
    const result = results.get(row.sn);
    if (!result) {
      setText(cell, '');
      cell.className = 'result';
      delete cell.dataset.status;
      cell.title = '';
      return;
    }
    cell.className = 'result ' + result.cls;
    if (result.status) cell.dataset.status = result.status;
    else delete cell.dataset.status;
    setText(cell, result.text());
    cell.title = result.tip ? result.tip() || result.text() : result.text();
  }

  const STATUS_CLASS = {
    taken: 'ok', delivered: 'ok', disconnected: 'ok',
    queued: 'warn', pending: 'warn', not_taken: 'warn',
    not_queued: 'bad', offline: 'bad', expired: 'bad', dropped: 'bad',
  };

  // A command's outcome, live: a pending command was delivered or expired.
  function onCommandEvent(e) {
    if (!e || typeof e.sn !== 'string' || typeof e.status !== 'string') return;
    const shown = results.get(e.sn);
    if (shown && shown.id !== undefined && shown.id === e.id) setResult(e.sn, statusResult(e.status, e.id));
    if (drawer.sn === e.sn) scheduleDrawer();
  }

  // ---- the selection and the command bar ---------------------------------

  const selection = new Set();  // SNs: kept across pages and reloads, cleared when the view changes

  function showSelection() {
    setText($('selection-count'), t('selected', selection.size));
    let all = list.shown > 0;
    for (const row of rows.values()) {
      const on = selection.has(row.sn);
      row.box.checked = on;
      row.tr.classList.toggle('selected', on);
      if (!on) all = false;
    }
    $('select-page').checked = all;
  }

  function clearSelection() {
    selection.clear();
    showSelection();
  }

  function fillTtlChoices(select) {
    const chosen = select.value || String(TTLS[1]);
    select.replaceChildren(...TTLS.map((s) => {
      const option = document.createElement('option');
      option.value = String(s);
      option.textContent = t('ttl_' + s);
      return option;
    }));
    select.value = chosen;
  }

  // Runs `fn` for each item, PARALLEL at a time.
  async function eachLimited(items, fn) {
    let next = 0;
    const worker = async () => {
      while (next < items.length) await fn(items[next++]);
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL, items.length) }, worker));
  }

  // Sends `text` to one device through its own route; the result, as shown.
  async function sendOne(sn, text, ttl) {
    try {
      const res = await request('POST', deviceUrl(sn, '/commands' + (ttl ? '?ttl=' + ttl : '')), text);
      const body = await readJson(res);
      const status = body && typeof body.status === 'string' ? body.status : null;
      if (status && STATUS_CLASS[status]) return statusResult(status, body.id === undefined ? undefined : String(body.id));
      const message = errorText(res, body);
      return textResult('bad', () => message);
    } catch (e) {
      if (e instanceof Unauthorized) throw e;
      const message = String(e.message || e);
      return textResult('bad', () => message);
    }
  }

  let bulkMissing = false;  // the server has no POST /v1/commands: one request per device

  // Sends `text` to the SNs with POST /v1/commands; false when the server
  // has no such route. Each SN's result is shown in its row.
  async function sendBulk(sns, text, ttl) {
    for (let i = 0; i < sns.length; i += BULK_MAX) {
      const part = sns.slice(i, i + BULK_MAX);
      const body = { text, sns: part };
      if (ttl) body.ttl = ttl;
      const res = await request('POST', '/v1/commands', JSON.stringify(body));
      const answer = await readJson(res);
      if ((res.status === 404 || res.status === 405) && i === 0 && !(answer && Array.isArray(answer.results))) {
        return false;
      }
      if (!res.ok || !answer || !Array.isArray(answer.results)) {
        const message = errorText(res, answer);
        for (const sn of part) setResult(sn, textResult('bad', () => message));
        continue;
      }
      const answered = new Set();
      for (const r of answer.results) {
        if (!r || typeof r.sn !== 'string') continue;
        answered.add(r.sn);
        setResult(r.sn, typeof r.status === 'string'
          ? statusResult(r.status, r.id === undefined ? undefined : String(r.id))
          : textResult('bad', () => String(r.error || '?')));
      }
      for (const sn of part) if (!answered.has(sn)) setResult(sn, textResult('bad', () => '?'));
    }
    return true;
  }

  // The bar's summary: how many of the SNs ended how ("taken 3 · pending 2").
  function summarize(sns) {
    const counts = new Map();
    for (const sn of sns) {
      const r = results.get(sn);
      const label = r ? r.text() : '?';
      counts.set(label, (counts.get(label) || 0) + 1);
    }
    return t('summary', [...counts].map(([label, n]) => label + ' ' + n));
  }

  function setBarStatus(textFn) {
    const el = $('bulk-status');
    delete el.dataset.i18n;
    bar.status = textFn;
    el.textContent = textFn ? textFn() : '';
  }

  const bar = { status: null, busy: false };

  async function sendSelection(event) {
    if (event) event.preventDefault();
    if (bar.busy) return;
    const sns = [...selection];
    const text = $('bulk-text').value;
    if (sns.length === 0) return setBarStatus(() => t('nothingSelected'));
    if (text === '') {
      $('bulk-text').focus();
      return setBarStatus(() => t('noText'));
    }
    const ttl = $('bulk-wait').checked ? Number($('bulk-ttl').value) : 0;
    bar.busy = true;
    $('bulk-send').disabled = true;
    setBarStatus(() => t('sending'));
    for (const sn of sns) setResult(sn, textResult('pending', () => t('sending')));
    try {
      let sent = false;
      if (sns.length > 1 && !bulkMissing) {
        sent = await sendBulk(sns, text, ttl);
        if (!sent) bulkMissing = true;
      }
      if (!sent) await eachLimited(sns, async (sn) => setResult(sn, await sendOne(sn, text, ttl)));
      setBarStatus(() => summarize(sns));
    } catch (e) {
      if (!(e instanceof Unauthorized)) {
        const message = String(e.message || e);
        setBarStatus(() => t('failed', message));
      }
    } finally {
      bar.busy = false;
      $('bulk-send').disabled = false;
    }
    if (drawer.sn !== null && selection.has(drawer.sn)) scheduleDrawer();
  }

  async function disconnectSelection() {
    if (bar.busy) return;
    const sns = [...selection];
    if (sns.length === 0) return setBarStatus(() => t('nothingSelected'));
    const question = sns.length === 1 ? t('confirmDisconnect', sns[0]) : t('confirmDisconnectMany', sns.length);
    if (!window.confirm(question)) return;
    bar.busy = true;
    setBarStatus(() => t('working'));
    try {
      await eachLimited(sns, async (sn) => {
        try {
          const res = await request('DELETE', deviceUrl(sn));
          if (res.status === 204) setResult(sn, statusResult('disconnected'));
          else if (res.status === 404) setResult(sn, statusResult('offline'));
          else {
            const message = errorText(res, await readJson(res));
            setResult(sn, textResult('bad', () => message));
          }
        } catch (e) {
          if (e instanceof Unauthorized) throw e;
          const message = String(e.message || e);
          setResult(sn, textResult('bad', () => message));
        }
      });
      setBarStatus(() => summarize(sns));
    } catch (e) {
      // unauthorized: the token form is up
    } finally {
      bar.busy = false;
    }
    scheduleList();
  }

  // ---- CSV export -------------------------------------------------------

  // Saves the list as shown (tab, search, order; every page) as a CSV file:
  // format=csv page by page, each page's cursor from the same page as JSON,
  // up to CSV_MAX_ROWS rows.
  async function exportCsv() {
    const button = $('export-csv');
    if (button.disabled) return;
    button.disabled = true;
    setBarStatus(() => t('exporting'));
    try {
      const parts = [];
      let count = 0;
      let after = null;
      let cut = false;
      for (;;) {
        const query = viewQuery();
        query.set('limit', '1000');
        if (after !== null) query.set('after', after);
        query.set('format', 'csv');
        const res = await request('GET', '/v1/devices?' + query.toString());
        const type = res.headers.get('Content-Type') || '';
        if (!res.ok || !type.startsWith('text/csv')) {
          const body = await readJson(res);
          const message = res.ok ? t('noCsv') : errorText(res, body);
          return setBarStatus(() => t('failed', message));
        }
        let text = await res.text();
        const lines = text.split('\n').filter((l) => l !== '' && l !== '\r').length - 1;
        if (parts.length > 0) text = text.slice(text.indexOf('\n') + 1);  // one header line in all
        parts.push(text);
        count += Math.max(0, lines);
        if (lines < 1000) break;
        if (count >= CSV_MAX_ROWS) {
          cut = true;
          break;
        }
        query.delete('format');
        const page = await request('GET', '/v1/devices?' + query.toString());
        const body = page.ok ? await readJson(page) : null;
        if (!body || typeof body.next !== 'string') break;
        after = body.next;
      }
      const blob = new Blob(parts, { type: 'text/csv;charset=utf-8' });
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
      a.download = 'velmo-devices-' + view.state + '-' + stamp + '.csv';
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      setBarStatus(() => (cut ? t('exportCut', count) : t('exported', count)));
    } catch (e) {
      if (!(e instanceof Unauthorized)) {
        const message = String(e.message || e);
        setBarStatus(() => t('failed', message));
      }
    } finally {
      button.disabled = false;
    }
  }

  // ---- the device drawer ------------------------------------------------

  // One device at a time: its details, its connection history, its commands.
  const drawer = {
    sn: null, device: null, missing: false, history: [], historyNext: null, historyNote: '',
    commands: [], commandsNext: null, commandsNote: '', info: null, result: null,
    timer: null, busy: false, dirty: false, generation: 0,
  };

  function openDrawer(sn) {
    if (drawer.sn !== sn) {
      drawer.generation++;
      Object.assign(drawer, {
        sn, device: null, missing: false, history: [], historyNext: null, historyNote: '',
        commands: [], commandsNext: null, commandsNote: '', info: null, result: null,
      });
      $('drawer-text').value = '';
    }
    $('drawer').hidden = false;
    for (const row of rows.values()) row.tr.classList.toggle('open', row.sn === sn);
    showDrawer();
    scheduleDrawer(0);
  }

  function closeDrawer() {
    drawer.generation++;
    drawer.sn = null;
    $('drawer').hidden = true;
    for (const row of rows.values()) row.tr.classList.remove('open');
  }

  // Reloads the drawer's device, at most twice a second and one at a time.
  function scheduleDrawer(wait) {
    drawer.dirty = true;
    if (drawer.busy || drawer.timer || drawer.sn === null) return;
    drawer.timer = setTimeout(runDrawer, wait === undefined ? LIST_GAP_MS : wait);
  }

  async function runDrawer() {
    drawer.timer = null;
    if (drawer.sn === null || !running) return;
    drawer.dirty = false;
    drawer.busy = true;
    try {
      await loadDrawer();
    } catch (e) {
      if (!(e instanceof Unauthorized)) console.warn('velmo console: device drawer', e);
    } finally {
      drawer.busy = false;
      if (drawer.dirty) scheduleDrawer();
    }
  }

  function scopeSuffix(first) {
    return scope() === 'cluster' ? (first ? '?' : '&') + 'scope=cluster' : '';
  }

  // The newest page of a list route of the device: {rows, next, note}.
  async function loadPage(sn, what, before) {
    const query = new URLSearchParams({ limit: String(DRAWER_ROWS) });
    if (before) query.set('before', before);
    if (scope() === 'cluster') query.set('scope', 'cluster');
    const res = await request('GET', deviceUrl(sn, '/' + what + '?' + query.toString()));
    const body = await readJson(res);
    if (res.ok && body && Array.isArray(body[what])) {
      return { rows: body[what], next: typeof body.next === 'string' ? body.next : null, note: '' };
    }
    const message = res.status === 404 && !(body && body.error) ? t('noStore') : errorText(res, body);
    return { rows: [], next: null, note: res.status === 404 && body && body.error ? t('noStore') : message };
  }

  async function loadDrawer() {
    const sn = drawer.sn;
    const generation = drawer.generation;
    const res = await request('GET', deviceUrl(sn, scopeSuffix(true)));
    const body = await readJson(res);
    const [history, commands, record] = await Promise.all([
      loadPage(sn, 'history'), loadPage(sn, 'commands'),
      res.ok && body && body.first_seen === undefined ? inventoryRecord(sn) : Promise.resolve(null)]);
    if (generation !== drawer.generation) return;
    drawer.device = res.ok && body && typeof body === 'object' ? body : null;
    if (drawer.device && record) {
      // A connected device is answered from the registry: what the inventory adds.
      for (const key of ['first_seen', 'connections', 'commands']) {
        if (drawer.device[key] === undefined && record[key] !== undefined) drawer.device[key] = record[key];
      }
    }
    drawer.missing = res.status === 404;
    drawer.history = history.rows;
    drawer.historyNext = history.next;
    drawer.historyNote = history.note;
    drawer.commands = commands.rows;
    drawer.commandsNext = commands.next;
    drawer.commandsNote = commands.note;
    showDrawer();
  }

  // The inventory's row of `sn` (a search for it, the row of exactly that
  // SN), or null.
  async function inventoryRecord(sn) {
    try {
      const query = new URLSearchParams({ state: 'all', q: sn, limit: '20' });
      const res = await request('GET', '/v1/devices?' + query.toString());
      const body = res.ok ? await readJson(res) : null;
      if (!body || !Array.isArray(body.devices)) return null;
      return body.devices.find((d) => d && d.sn === sn) || null;
    } catch (e) {
      if (e instanceof Unauthorized) throw e;
      return null;
    }
  }

  async function loadOlder(what) {
    const sn = drawer.sn;
    const generation = drawer.generation;
    const before = what === 'history' ? drawer.historyNext : drawer.commandsNext;
    if (!before) return;
    const page = await loadPage(sn, what, before);
    if (generation !== drawer.generation) return;
    if (what === 'history') {
      drawer.history = drawer.history.concat(page.rows);
      drawer.historyNext = page.next;
    } else {
      drawer.commands = drawer.commands.concat(page.rows);
      drawer.commandsNext = page.next;
    }
    showDrawer();
  }

  function el(name, className, text) {
    const e = document.createElement(name);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function showDrawer() {
    if (drawer.sn === null) return;
    $('drawer-sn').textContent = drawer.sn;
    const d = drawer.device;
    const state = $('drawer-state');
    if (d) {
      const online = isOnline(d);
      state.textContent = online ? t('online') : t('offlineState');
      state.className = 'state ' + (online ? 'on' : 'off');
    } else {
      state.textContent = drawer.missing ? t('unknownDevice') : '';
      state.className = 'state';
    }

    const details = [];
    const add = (key, value) => {
      if (value === undefined || value === null || value === '') return;
      details.push(el('dt', '', t('d_' + key)), el('dd', '', String(value)));
    };
    if (d) {
      const timeText = (iso) => (typeof iso === 'string' ? shortTime(iso) + '  (' + relative(iso) + ')' : null);
      add('address', fullAddressOf(d));
      add('node', d.node);
      add('first_seen', timeText(d.first_seen));
      add('last_seen', timeText(lastSeenOf(d)));
      if (isOnline(d)) {
        add('connected_at', timeText(d.connected_at));
        add('registered_at', timeText(d.registered_at));
        add('last_heartbeat_at', timeText(d.last_heartbeat_at));
        add('queued_bytes', d.queued_bytes);
      } else {
        add('last_reason', reasonText(d.last_reason));
      }
      add('connections', d.connections);
      add('commands', d.commands);
    }
    $('drawer-details').replaceChildren(...details);
    $('drawer-info').disabled = !d || !isOnline(d);
    $('drawer-forget').hidden = !d || isOnline(d);
    const info = $('drawer-info-result');
    info.textContent = drawer.info ? drawer.info.text() : '';
    info.className = drawer.info ? drawer.info.cls : 'muted';

    const result = $('drawer-result');
    result.textContent = drawer.result ? drawer.result.text() : '';
    result.className = 'result' + (drawer.result ? ' ' + drawer.result.cls : '');
    if (drawer.result && drawer.result.status) result.dataset.status = drawer.result.status;
    else delete result.dataset.status;

    const timeline = drawer.history.map((h) => {
      const kind = String(h.event);
      const li = el('li', /^(connected|registered|disconnected)$/.test(kind) ? kind : '');
      li.append(el('span', 'when', shortTime(h.at)), el('span', 'what', known('ev_' + kind) ? t('ev_' + kind) : kind));
      const more = [];
      if (typeof h.address === 'string' && h.address !== '') more.push(h.address);
      if (typeof h.node === 'string' && h.node !== '') more.push(t('d_node') + ' ' + h.node);
      if (typeof h.reason === 'string' && h.reason !== '') more.push(reasonText(h.reason));
      li.append(el('span', 'muted', more.join(' · ')));
      return li;
    });
    if (drawer.historyNext) timeline.push(olderButton('history'));
    $('drawer-history').replaceChildren(...timeline);
    $('drawer-history-note').textContent = drawer.history.length === 0 ? drawer.historyNote || t('noHistory') : '';

    const commandRows = drawer.commands.map((c) => {
      const tr = el('tr');
      const r = statusResult(typeof c.status === 'string' ? c.status : '?');
      const outcome = el('td', 'outcome ' + r.cls, r.text());
      outcome.dataset.status = r.status;
      outcome.title = [r.tip(), typeof c.expires_at === 'string' ? t('expiresAt', shortTime(c.expires_at)) : '',
        typeof c.source === 'string' ? t('via', c.source) : ''].filter((s) => s !== '').join('\n');
      tr.append(el('td', 'time', shortTime(c.at)), el('td', 'text', String(c.text === undefined ? '' : c.text)),
        outcome, el('td', 'time', shortTime(c.decided_at)));
      if (typeof c.id === 'string') tr.dataset.id = c.id;
      return tr;
    });
    if (drawer.commandsNext) {
      const tr = el('tr');
      const cell = el('td');
      cell.colSpan = 4;
      cell.append(olderButton('commands'));
      tr.append(cell);
      commandRows.push(tr);
    }
    $('drawer-commands').tBodies[0].replaceChildren(...commandRows);
    $('drawer-commands-note').textContent = drawer.commands.length === 0 ? drawer.commandsNote || t('noHistory') : '';
  }

  function olderButton(what) {
    const b = el('button', 'older', t('older'));
    b.type = 'button';
    b.addEventListener('click', () => loadOlder(what).catch(() => {}));
    return b;
  }

  async function drawerSend(event) {
    event.preventDefault();
    const sn = drawer.sn;
    const text = $('drawer-text').value;
    if (sn === null) return;
    if (text === '') {
      $('drawer-text').focus();
      return;
    }
    const ttl = $('drawer-wait').checked ? Number($('drawer-ttl').value) : 0;
    drawer.result = textResult('pending', () => t('sending'));
    showDrawer();
    let result;
    try {
      result = await sendOne(sn, text, ttl);
    } catch (e) {
      return;  // unauthorized: the token form is up
    }
    setResult(sn, result);
    if (drawer.sn !== sn) return;
    drawer.result = result;
    showDrawer();
    scheduleDrawer(0);
  }

  // Removes an offline device from the inventory, with its history and commands.
  async function drawerForget() {
    const sn = drawer.sn;
    if (sn === null || !window.confirm(t('confirmForget', sn))) return;
    let result;
    try {
      const res = await request('DELETE', deviceUrl(sn, '?forget=1'));
      if (res.status === 204) {
        if (drawer.sn === sn) closeDrawer();
        selection.delete(sn);
        scheduleList();
        return;
      }
      const message = errorText(res, await readJson(res));
      result = textResult('bad', () => message);
    } catch (e) {
      if (e instanceof Unauthorized) return;
      const message = String(e.message || e);
      result = textResult('bad', () => message);
    }
    if (drawer.sn !== sn) return;
    drawer.info = result;
    showDrawer();
  }

  async function drawerInfo() {
    const sn = drawer.sn;
    if (sn === null) return;
    drawer.info = textResult('pending', () => t('querying'));
    showDrawer();
    let info;
    try {
      const res = await request('GET', deviceUrl(sn, '/info'));
      const body = await readJson(res);
      if (res.status === 200 && body) {
        const i = { version: String(body.version), ip: String(body.ip), mac: String(body.mac), runtime: String(body.runtime) };
        info = textResult('ok', () => t('infoText', i));
      } else {
        const message = errorText(res, body);
        info = textResult('bad', () => message);
      }
    } catch (e) {
      if (e instanceof Unauthorized) return;
      const message = String(e.message || e);
      info = textResult('bad', () => message);
    }
    if (drawer.sn !== sn) return;
    drawer.info = info;
    showDrawer();
  }

  // ---- the window's buttons ---------------------------------------------

  async function serverAction(btn, method, path, confirmKey) {
    if (confirmKey && !window.confirm(t(confirmKey))) return;
    const status = $('action-status');
    btn.disabled = true;
    setKeyed(status, 'working');
    try {
      const res = await request(method, path);
      if (res.ok) {
        setKeyed(status, 'done');
      } else {
        delete status.dataset.i18n;
        status.textContent = t('failed', errorText(res, await readJson(res)));
      }
    } catch (e) {
      if (!(e instanceof Unauthorized)) {
        delete status.dataset.i18n;
        status.textContent = t('failed', String(e.message || e));
      }
    } finally {
      btn.disabled = false;
    }
  }

  // ---- the log ----------------------------------------------------------

  const log = { pending: [], timer: null, seeding: false, buffered: [] };

  function onLogLine(line) {
    if (log.seeding) log.buffered.push(line);
    else appendLog([line]);
  }

  // Lines are added in batches, at most ten times a second.
  function appendLog(lines) {
    log.pending.push(...lines);
    if (log.pending.length > LOG_LINES) log.pending.splice(0, log.pending.length - LOG_LINES);
    if (!log.timer) log.timer = setTimeout(flushLog, 100);
  }

  function flushLog() {
    log.timer = null;
    const box = $('log');
    const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
    const fragment = document.createDocumentFragment();
    for (const line of log.pending) {
      const div = document.createElement('div');
      div.textContent = line;
      fragment.appendChild(div);
    }
    log.pending = [];
    box.appendChild(fragment);
    let extra = box.childElementCount - LOG_LINES;
    while (extra-- > 0) box.firstElementChild.remove();
    if (atBottom) box.scrollTop = box.scrollHeight;  // follow the tail unless the operator scrolled up
  }

  function replaceLog(lines) {
    clearTimeout(log.timer);
    log.timer = null;
    log.pending = [];
    const box = $('log');
    box.replaceChildren();
    appendLog(lines);
    flushLog();
    box.scrollTop = box.scrollHeight;
  }

  // The largest k such that the last k lines of `a` are the first k of `b`.
  function overlap(a, b) {
    for (let k = Math.min(a.length, b.length); k > 0; k--) {
      let same = true;
      for (let i = 0; i < k && same; i++) same = a[a.length - k + i] === b[i];
      if (same) return k;
    }
    return 0;
  }

  // The newest lines from /v1/log, then what the stream brought meanwhile
  // (less what the tail already holds).
  async function seedLog() {
    if (log.seeding) return;
    log.seeding = true;
    log.buffered = [];
    let lines = null;
    try {
      const res = await request('GET', '/v1/log?lines=' + LOG_LINES);
      if (res.ok) {
        const body = await readJson(res);
        if (Array.isArray(body)) lines = body.map(String);
      }
    } catch (e) {
      // the stream's lines are still shown
    }
    const buffered = log.buffered;
    log.seeding = false;
    log.buffered = [];
    if (lines) replaceLog(lines.concat(buffered.slice(overlap(lines, buffered))));
    else appendLog(buffered);
  }

  // ---- wiring -----------------------------------------------------------

  // The view changed (tab, search, order, scope): its first page, nothing selected.
  function newView() {
    firstPage();
    clearSelection();
    showSortMarks();
    scheduleList();
  }

  function selectTab(state) {
    view.state = state;
    for (const tab of document.querySelectorAll('#tabs .tab')) {
      tab.setAttribute('aria-selected', tab.dataset.state === state ? 'true' : 'false');
    }
    newView();
  }

  function init() {
    lang = storageGet(localStorage, LANG_KEY) === 'en' ? 'en' : 'zh';
    token = storageGet(sessionStorage, TOKEN_KEY) || '';
    applyLang();

    $('lang-switch').addEventListener('click', () => {
      lang = lang === 'en' ? 'zh' : 'en';
      storageSet(localStorage, LANG_KEY, lang);
      applyLang();
      if (bar.status) setBarStatus(bar.status);
    });
    $('token-form').addEventListener('submit', onTokenSubmit);

    $('btn-start-listen').addEventListener('click', (e) => serverAction(e.currentTarget, 'POST', '/v1/server/listen'));
    $('btn-stop-listen').addEventListener('click', (e) => serverAction(e.currentTarget, 'DELETE', '/v1/server/listen'));
    $('btn-close-all').addEventListener('click',
      (e) => serverAction(e.currentTarget, 'POST', '/v1/server/close-all', 'confirmCloseAll'));
    $('btn-cancel-recv').addEventListener('click',
      (e) => serverAction(e.currentTarget, 'POST', '/v1/transfers/cancel'));

    for (const tab of document.querySelectorAll('#tabs .tab')) {
      tab.addEventListener('click', () => selectTab(tab.dataset.state));
    }
    $('sn-filter').addEventListener('input', newView);
    $('scope').addEventListener('change', () => {
      $('device-table').classList.toggle('cluster', scope() === 'cluster');
      newView();
    });
    for (const th of document.querySelectorAll('#device-table th[data-sort]')) {
      th.addEventListener('click', () => {
        const key = th.dataset.sort;
        view.order = view.sort === key && view.order === 'asc' ? 'desc' : 'asc';
        view.sort = key;
        if (SERVER_SORTS[key] && !byRegistry()) {
          firstPage();
          showSortMarks();
          scheduleList();
        } else {
          // Sorted here: the page shown, at once.
          showSortMarks();
          showDevices(list.devices, list.offset, list.total);
        }
      });
    }
    $('select-page').addEventListener('change', (e) => {
      for (const row of rows.values()) {
        if (e.currentTarget.checked) selection.add(row.sn);
        else selection.delete(row.sn);
      }
      showSelection();
    });
    $('page-prev').addEventListener('click', () => {
      if (list.byCursor || scope() === 'cluster') {
        if (list.cursor === null) return;
        list.cursor = list.back.pop() || null;
        list.next = null;
      }
      list.offset = Math.max(0, list.offset - PAGE_SIZE);
      scheduleList();
    });
    $('page-next').addEventListener('click', () => {
      if (list.byCursor || scope() === 'cluster') {
        if (list.next === null) return;
        list.back.push(list.cursor);
        list.cursor = list.next;
        list.next = null;
        list.offset += PAGE_SIZE;
      } else if (list.offset + PAGE_SIZE < list.total) {
        list.offset += PAGE_SIZE;
      }
      scheduleList();
    });
    $('command-bar').addEventListener('submit', sendSelection);
    $('bulk-disconnect').addEventListener('click', disconnectSelection);
    $('export-csv').addEventListener('click', exportCsv);

    $('drawer-close').addEventListener('click', closeDrawer);
    $('drawer-command').addEventListener('submit', drawerSend);
    $('drawer-info').addEventListener('click', drawerInfo);
    $('drawer-forget').addEventListener('click', drawerForget);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && drawer.sn !== null) closeDrawer();
    });

    $('log-clear').addEventListener('click', () => {
      clearTimeout(log.timer);
      log.timer = null;
      log.pending = [];
      $('log').replaceChildren();
      $('log-note').textContent = '';
    });

    setInterval(() => {
      if (running && !document.hidden) scheduleList();
    }, LIST_REFRESH_MS);
    setInterval(() => {
      if (running) drawChart();  // the time axis moves on even when the count does not
    }, 10000);

    drawChart();
    showRange();
    showCounts();
    tryStart();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
