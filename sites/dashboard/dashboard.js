// The dashboard of one running site: its state from /api/state and its traffic from the
// metrics pages under /health/. In the application the page is told when the state was
// fetched (externalDidUpdateState), how often to refresh by itself (autoUpdate) and the
// desktop's appearance (webKitAppearanceDidChange) and when the host name expires
// (externalHostNameExpires), which the service does not know; in a plain browser it refreshes every
// five seconds and follows the browser's colour scheme.
"use strict";

(function () {
  const METRICS = "middleware.";           // the request log's scope in the metrics registry
  const CLASSES = ["2xx", "3xx", "4xx", "5xx", "1xx"];
  const SAMPLE_EVERY = 1000;               // traffic sampling while requests come in
  const IDLE_LONGEST = 30 * 1000;          // while no requests come, sampling pauses double up to this
  const STATE_IDLE_LONGEST = 60 * 1000;    // and while the state stays, its refreshes up to this
  const HISTORY = 3 * 60 * 1000;           // the longest time the charts show
  const SHORTEST_SPAN = 30 * 1000;         // a young chart still spreads over this much
  const SHORTEST_REFRESH = 500;            // a smaller interval would only load the service
  const LONGEST_REFRESH = 24 * 3600 * 1000; // timers overflow past 2^31 ms and fire at once
  const BUSIEST = 8;                       // paths shown; the service sends only these
  const FETCH_TIMEOUT = 10 * 1000;         // a request to the service that takes longer is given up

  // The page's own refreshing runs only while it is told to refresh itself and can be seen: a
  // hidden or minimised window (a background tab) asks the service nothing.
  let tickTimer = null;
  let ticking = 0;                         // the present run of ticks; a stopped one ends
  let sampleDelay = SAMPLE_EVERY;
  let stateDelay = 0;                      // the told interval, longer while the state stays
  let stateCheckedAt = -Infinity;
  let shownState = "";
  let stateBusy = false;
  let stateAgain = false;
  let sampleBusy = false;
  let lastSample = null;                   // {at, requests, bytes}
  let rates = [];                          // {at, requests, bytes} per second, oldest first
  let shownAddresses = "";
  let toldAppearance = null;

  const $ = (id) => document.getElementById(id);

  function element(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    if (className) e.className = className;
    return e;
  }

  // --- appearance ---

  const darkScheme = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

  function applyAppearance() {
    const dark = toldAppearance !== null ? toldAppearance === "dark" : Boolean(darkScheme && darkScheme.matches);
    document.documentElement.dataset.appearance = dark ? "dark" : "light";
  }

  if (darkScheme && darkScheme.addEventListener) darkScheme.addEventListener("change", applyAppearance);

  // --- formats ---

  function formatRate(value) {
    if (value === 0) return "0";
    if (value < 10) return value.toFixed(1);
    return Math.round(value).toLocaleString();
  }

  function formatBytes(value) {
    const units = ["B", "kB", "MB", "GB", "TB"];
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit += 1;
    }
    const digits = unit === 0 || value >= 10 ? 0 : 1;
    return value.toFixed(digits) + " " + units[unit];
  }

  // A moment in the application's one form, as its log and windows show it: "Today", "Yesterday"
  // or the short date, then the time with seconds on the 24-hour clock.
  function momentText(date) {
    const day = new Date(date.getFullYear(), date.getMonth(), date.getDate());
    const today = new Date();
    today.setHours(0, 0, 0, 0);
    const daysAgo = Math.round((today - day) / (24 * 3600 * 1000));
    const words = daysAgo === 0 ? "Today" : daysAgo === 1 ? "Yesterday" : date.toLocaleDateString(undefined, { dateStyle: "short" });
    const time = date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
    return words + " " + time;
  }

  function parseURL(text) {
    try {
      return new URL(text);
    } catch (error) {
      return null;
    }
  }

  function isLoopback(text) {
    const url = parseURL(text);
    if (!url) return false;
    const host = url.hostname.replace(/^\[|\]$/g, "");
    return host === "localhost" || host === "::1" || host.startsWith("127.");
  }

  // --- state ---

  // A request that hangs must not hold every later refresh back: each gives up after a while.
  // (AbortController and a timer, since the application's web engine predates AbortSignal.timeout.)
  async function fetchJSON(path) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), FETCH_TIMEOUT);
    try {
      const reply = await fetch(path, { headers: { Accept: "application/json" }, cache: "no-store", signal: abort.signal });
      if (!reply.ok) throw new Error("HTTP " + reply.status);
      return await reply.json();
    } finally {
      clearTimeout(timer);
    }
  }

  // One state request at a time; one asked for meanwhile runs after it, since the state may
  // have changed after the running one was answered. True when the state differs from the
  // one shown before.
  async function refreshState() {
    if (stateBusy) {
      stateAgain = true;
      return false;
    }
    stateBusy = true;
    stateAgain = false;
    stateCheckedAt = performance.now();
    let changed = false;
    try {
      const state = await fetchJSON("/api/state");
      const key = JSON.stringify(state);
      changed = key !== shownState;
      shownState = key;
      renderState(state);
      document.body.classList.remove("stale");
      const when = momentText(new Date());
      $("status").textContent = "Updated " + when + (refreshEvery ? "" : " · automatic updates off");
    } catch (error) {
      document.body.classList.add("stale");
      $("status-dot").className = "dot down";
      $("headline").textContent = "The service does not answer";
      $("status").textContent = "Last try " + momentText(new Date()) + " (" + error.message + ")";
      changed = true;
      shownState = "";
    } finally {
      stateBusy = false;
      if (stateAgain) refreshState();
    }
    return changed;
  }

  // What the application tells about its options: what the service refused and what the
  // document could not read ({option, message} each). A plain browser is never told.
  let optionErrors = [];
  let lastState = null;

  function renderState(state) {
    lastState = state;
    const values = state.values || {};
    const children = state.children || {};
    renderSummary();
    renderAddresses(values);

    const nat = parseURL(values["nat-url"] || "");
    const localhost = (children.localhost || {}).values || {};
    $("reach").textContent = reachText(values, localhost);
    $("router-state").textContent = routerState(values);
    $("external-address").textContent = nat ? nat.hostname : "—";
    $("mapped-port").textContent = nat ? (nat.port || "80") : "—";
    const devices = values["nat-devices"];
    const sources = (values.nat || "").split(";").filter(Boolean).join(", ");
    $("routers").textContent = devices === undefined ? "—" : devices + (sources ? " (" + sources + ")" : "");

    const domain = parseURL(values["domain-url"] || "");
    $("host-name").textContent = domain ? domain.hostname : "None";
    hasHostName = Boolean(domain);
    renderExpiry();
    const interfaces = (localhost.interfaces || "").split(";").filter(Boolean);
    $("outbound").textContent = localhost.outbound
      ? localhost.outbound + (interfaces.length > 1 ? " and " + (interfaces.length - 1) + " more" : "")
      : "—";
  }

  // The headline and the problems: a site whose options were refused is never shown as
  // simply published, since what it serves is not what the options say.
  function renderSummary() {
    const serviceProblems = lastState ? collectProblems(lastState, []) : [];
    // The application passes the service's reports of its options on (a taken port, a
    // missing folder): each problem is listed once, under the name the options show.
    const told = [];
    const fromService = serviceProblems.slice();
    for (const error of optionErrors) {
      const same = fromService.findIndex((problem) => problem.reported === error.message);
      if (same < 0) {
        told.push({ label: error.option, message: error.message, cause: "" });
        continue;
      }
      told.push(Object.assign({}, fromService[same], { label: error.option }));
      fromService.splice(same, 1);
    }
    const problems = told
      .concat(fromService)
      .concat(applicationProblems.map((message) => ({ label: "", message, cause: "" })));
    renderProblems(problems);
    // Without an address, say why: the first problem, or the folder when nothing else is wrong.
    $("no-address").textContent = problems.length
      ? "The site is not published: " + problemText(problems[0])
      : "The site is not published yet. Choose a folder in the options to publish it.";
    if (!lastState) return;
    const serving = Boolean((lastState.values || {}).url);
    // A site whose folder went away is reachable but has nothing to give.
    const folderMissing = serving && serviceProblems.some((problem) => problem.folder);
    const attention = serving && (optionErrors.length > 0 || applicationProblems.length > 0);
    $("status-dot").className = "dot " + (folderMissing ? "down" : attention ? "attention" : serving ? "serving" : "idle");
    $("headline").textContent = folderMissing
      ? "Your site's folder is missing"
      : attention
        ? "Your site needs attention"
        : serving ? "Your site is published" : problems.length ? "Your site is not published" : "Not published yet";
  }

  // Who can reach the site now. A site open to the local network shows a loopback address
  // only while the computer has no network address, so that alone does not mean the options
  // chose this computer: the page says why.
  function reachText(values, localhost) {
    if (!values["server-url"]) return "Nobody while the site is not served";
    if (values.nat || values["nat-url"] || values["domain-url"]) return "The internet";
    if (!isLoopback(values["server-url"])) return "The local network";
    return localhost.interfaces ? "This computer only" : "This computer only, as it has no network address now";
  }

  function routerState(values) {
    if (!values.nat && !values["nat-url"]) return "Not used";
    if (values["nat-url"]) return "Port mapped";
    if (values["nat-state"] === "Searching") return "Looking for routers…";
    if (!values["nat-devices"] || values["nat-devices"] === "0") return "No router found";
    return "Waiting for the router to open the port";
  }

  function renderAddresses(values) {
    const addresses = [];
    const add = (url, kind) => {
      if (url && !addresses.some((a) => a.url === url)) addresses.push({ url, kind });
    };
    // The preferred address ("url") is the last of server, router and host name that is set.
    add(values["domain-url"], "Host name");
    add(values["nat-url"], "Internet, through the router");
    add(values["server-url"], isLoopback(values["server-url"]) ? "This computer" : "Local network");
    const key = JSON.stringify(addresses);
    if (key === shownAddresses) return;
    shownAddresses = key;

    const list = $("addresses");
    list.textContent = "";
    for (const address of addresses) {
      const item = element("li");
      const link = element("a", address.url);
      link.href = address.url;
      const copy = element("button", "Copy");
      copy.type = "button";
      copy.title = "Copy the address";
      copy.addEventListener("click", () => copyText(address.url, copy));
      item.append(link, copy, element("span", address.kind, "kind"));
      list.appendChild(item);
    }
    $("no-address").hidden = addresses.length > 0;
  }

  async function copyText(text, button) {
    let copied = false;
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
        copied = true;
      }
    } catch (error) {
      copied = false;
    }
    if (!copied) {
      const area = element("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.style.position = "fixed";
      area.style.opacity = "0";
      document.body.appendChild(area);
      area.select();
      try {
        copied = document.execCommand("copy");
      } catch (error) {
        copied = false;
      }
      area.remove();
    }
    button.textContent = copied ? "Copied" : "Copy failed";
    button.classList.toggle("copied", copied);
    setTimeout(() => {
      button.textContent = "Copy";
      button.classList.remove("copied");
    }, 1500);
  }

  function collectProblems(node, found) {
    for (const error of node.errors || []) {
      const option = error.option || "";
      const label = OPTION_NAMES[option] || (node.name === "localhost" ? "Network" : "");
      const message = error.message || "";
      const cause = error.cause || "";
      // `reported` is the report as the application words it for its options.
      const reported = cause ? message + " (" + cause + ")" : message;
      found.push(inWords({ label, message, cause, reported, folder: option === "path" && node.name === "server" }));
    }
    const children = node.children || {};
    for (const name of Object.keys(children).sort()) collectProblems(children[name], found);
    return found;
  }

  const OPTION_NAMES = { port: "Port", path: "Folder", server: "Server" };

  // The service's reports that a person would not understand, in words; their cause (the
  // probe's own error text) stays at hand as a detail.
  const SERVICE_WORDS = {
    "Error while determining preferred outbound IP address.": "No connection to the internet was found.",
    "Error while determining localhost addresses.": "This computer's network addresses could not be read.",
  };

  function inWords(problem) {
    const words = SERVICE_WORDS[problem.message];
    return words ? Object.assign(problem, { message: words, cause: "", detail: problem.cause }) : problem;
  }

  function problemText(problem) {
    return (problem.label ? problem.label + ": " : "") + problem.message + (problem.cause ? " (" + problem.cause + ")" : "");
  }

  // What the application itself knows is wrong (told by externalApplicationProblems).
  let applicationProblems = [];

  function renderProblems(problems) {
    const list = $("problem-list");
    list.textContent = "";
    for (const problem of problems) {
      const item = element("li");
      if (problem.label) item.appendChild(element("span", problem.label + ": ", "option"));
      item.appendChild(document.createTextNode(problem.message));
      if (problem.cause) item.appendChild(element("span", " (" + problem.cause + ")", "cause"));
      if (problem.detail) {
        const detail = element("details", null, "detail");
        detail.append(element("summary", "Details"), element("span", problem.detail));
        item.appendChild(detail);
      }
      list.appendChild(item);
    }
    $("problems").hidden = problems.length === 0;
  }

  // --- traffic ---

  // One sample of the request log's counters: the totals and only the busiest paths (the
  // service keeps up to a thousand). True when requests came in since the previous sample.
  async function sampleTraffic() {
    if (sampleBusy) return false;
    sampleBusy = true;
    try {
      const stats = await fetchJSON("/health/stats/json?prefix=" + encodeURIComponent(METRICS) + "&top=" + BUSIEST);
      const changed = addSample(stats, performance.now());
      renderTraffic(stats);
      return changed;
    } catch (error) {
      // The state refresh reports an unreachable service; the charts keep what they had.
      return false;
    } finally {
      sampleBusy = false;
    }
  }

  // The page's own refreshing, one timer for both: traffic every second while requests come
  // in, the state at the told interval while it changes; while nothing changes each pause
  // doubles, up to half a minute for the traffic and a minute for the state. Every request to the service and every repaint costs the
  // application and the page far more than the few bytes suggest, and an idle site with its
  // dashboard open should cost next to nothing. Both requests of one tick go out together,
  // so their answers are drawn in one frame. (In the application every state change reaches
  // the page at once through externalDidUpdateState.)
  async function tick(run) {
    const stateDue = performance.now() - stateCheckedAt >= stateDelay;
    const [trafficChanged, stateChanged] = await Promise.all([sampleTraffic(), stateDue ? refreshState() : false]);
    if (run !== ticking) return;  // stopped or started again meanwhile
    sampleDelay = trafficChanged ? SAMPLE_EVERY : Math.min(sampleDelay * 2, IDLE_LONGEST);
    if (stateDue) stateDelay = stateChanged ? refreshEvery : Math.min(stateDelay * 2, Math.max(STATE_IDLE_LONGEST, refreshEvery));
    const stateIn = Math.max(0, stateCheckedAt + stateDelay - performance.now());
    // A state refresh due a moment after the next sample waits for it, one tick instead of two.
    const delay = stateIn <= sampleDelay * 1.5 ? Math.max(stateIn, sampleDelay) : sampleDelay;
    tickTimer = setTimeout(tick, delay, run);
  }

  function stopTimers() {
    clearTimeout(tickTimer);
    tickTimer = null;
    ticking += 1;
  }

  function startTimers() {
    stopTimers();
    if (!refreshEvery || document.hidden) return;
    sampleDelay = SAMPLE_EVERY;
    stateDelay = refreshEvery;
    tickTimer = setTimeout(tick, sampleDelay, ticking);
  }

  function addSample(stats, at) {
    const events = stats.events || {};
    let requests = 0;
    for (const name of CLASSES) requests += events[METRICS + name] || 0;
    const bytes = ((stats.values || {})[METRICS + "bytes"] || {}).sum || 0;
    const previous = lastSample;
    const changed = !previous || requests !== previous.requests || bytes !== previous.bytes;
    if (previous && (requests < previous.requests || bytes < previous.bytes)) {
      rates = [];  // counters went back: another service run
    } else if (previous && at - previous.at >= 200) {
      const seconds = (at - previous.at) / 1000;
      rates.push({ at, requests: (requests - previous.requests) / seconds, bytes: (bytes - previous.bytes) / seconds });
    } else if (previous) {
      return changed;  // too close to the previous sample for a meaningful rate
    }
    lastSample = { at, requests, bytes };
    while (rates.length && rates[0].at < at - HISTORY) rates.shift();
    return changed;
  }

  function formatSpan(milliseconds) {
    const seconds = Math.round(milliseconds / 1000);
    return seconds < 120 ? "last " + seconds + " seconds" : "last " + Math.round(seconds / 60) + " minutes";
  }

  function renderTraffic(stats) {
    const now = lastSample ? lastSample.at : performance.now();
    // The charts grow with the page's history until they hold the whole span, then scroll.
    const span = Math.min(HISTORY, Math.max(SHORTEST_SPAN, rates.length ? now - rates[0].at : 0));
    $("traffic-window").textContent = formatSpan(span);
    drawChart($("chart-requests"), "requests", now, span, formatRate, $("requests-now"));
    drawChart($("chart-bytes"), "bytes", now, span, (v) => formatBytes(v), $("bytes-now"));
    renderStatusClasses(stats.events || {});
    renderPaths(stats.events || {});
  }

  function drawChart(figure, field, now, span, format, readout) {
    const width = 300;
    const height = 80;
    const values = rates.map((r) => r[field]);
    const latest = values.length ? values[values.length - 1] : 0;
    const peak = values.reduce((a, b) => Math.max(a, b), 0);
    figure.dataset.latest = String(latest);
    figure.dataset.peak = String(peak);
    readout.textContent = format(latest) + (field === "bytes" ? "/s" : "");
    figure.querySelector(".peak").textContent = "peak " + format(peak) + (field === "bytes" ? "/s" : "");

    const top = peak > 0 ? peak * 1.1 : 1;
    const x = (at) => Math.max(0, width - ((now - at) / span) * width);
    const y = (v) => height - (v / top) * (height - 2);
    let line = "";
    rates.forEach((r, i) => {
      line += (i ? " L" : "M") + x(r.at).toFixed(1) + "," + y(r[field]).toFixed(1);
    });
    figure.querySelector(".line").setAttribute("d", line);
    const area = rates.length
      ? line + " L" + x(rates[rates.length - 1].at).toFixed(1) + "," + height + " L" + x(rates[0].at).toFixed(1) + "," + height + " Z"
      : "";
    figure.querySelector(".area").setAttribute("d", area);
  }

  let shownClasses = "";
  let shownPaths = "";

  function renderStatusClasses(events) {
    const counts = CLASSES.map((name) => ({ name, count: events[METRICS + name] || 0 }));
    const key = JSON.stringify(counts);
    if (key === shownClasses) return;  // an unchanged list is not built again
    shownClasses = key;
    const total = counts.reduce((sum, c) => sum + c.count, 0);
    const bar = $("status-bar");
    const list = $("status-classes");
    bar.textContent = "";
    list.textContent = "";
    for (const { name, count } of counts) {
      if (name === "1xx" && count === 0) continue;
      if (count > 0) {
        const part = element("span", null, "class-" + name);
        part.style.width = ((count / total) * 100).toFixed(2) + "%";
        bar.appendChild(part);
      }
      const item = element("li");
      item.appendChild(element("span", null, "swatch class-" + name));
      item.appendChild(element("span", name, "name"));
      item.appendChild(element("span", count.toLocaleString(), "number"));
      if (total > 0) item.appendChild(element("span", Math.round((count / total) * 100) + "%", "share"));
      list.appendChild(item);
    }
  }

  function renderPaths(events) {
    const paths = [];
    for (const [name, count] of Object.entries(events)) {
      if (name.startsWith(METRICS + "path[") && name.endsWith("]")) {
        paths.push({ path: name.slice(METRICS.length + 5, -1), count });
      } else if (name === METRICS + "path-overflow") {
        paths.push({ path: "(all further paths)", count });
      }
    }
    paths.sort((a, b) => b.count - a.count || (a.path < b.path ? -1 : 1));
    const busiest = paths.slice(0, BUSIEST);
    const key = JSON.stringify(busiest);
    if (key === shownPaths) return;
    shownPaths = key;
    const list = $("paths");
    list.textContent = "";
    const most = busiest.length ? busiest[0].count : 0;
    for (const { path, count } of busiest) {
      const item = element("li");
      const label = element("span", path, "path");
      label.title = path;
      const meter = element("span", null, "meter");
      const fill = element("span");
      fill.style.width = (most ? (count / most) * 100 : 0).toFixed(1) + "%";
      meter.appendChild(fill);
      item.append(label, element("span", count.toLocaleString(), "count"), meter);
      list.appendChild(item);
    }
    $("no-paths").hidden = busiest.length > 0;
  }

  // When the host name expires, in seconds since 1970 as the application tells it: 0 when it
  // is unknown or there is none, null until told (a plain browser is never told).
  let hostNameExpires = null;
  let hasHostName = false;
  const DAY = 24 * 3600 * 1000;

  function renderExpiry() {
    const cell = $("host-expiry");
    if (hostNameExpires === null) {
      cell.textContent = hasHostName ? "Not reported by the service" : "—";
      return;
    }
    if (!hostNameExpires) {
      cell.textContent = "—";
      return;
    }
    const when = new Date(hostNameExpires * 1000);
    const left = when.getTime() - Date.now();
    const days = Math.floor(left / DAY);
    const relative = left <= 0 ? "expired" : days < 1 ? "within a day" : "in " + days + (days === 1 ? " day" : " days");
    cell.textContent = momentText(when) + " (" + relative + ")";
  }

  // --- the script interface ---

  // The application has just asked the service for its state. A hidden page catches up when
  // it is shown again.
  window.externalDidUpdateState = async function () {
    if (document.hidden) return;
    if (!refreshEvery) sampleTraffic();
    if ((await refreshState()) && refreshEvery) stateDelay = refreshEvery;
  };

  // The page's own refresh interval in milliseconds; 0 leaves refreshing to the application.
  // The application repeats it after every state fetch; the same interval keeps the timers, so
  // the traffic samples stay evenly spaced.
  let refreshEvery = 0;
  window.autoUpdate = function (interval) {
    interval = Number(interval) > 0 ? Math.min(Math.max(Number(interval), SHORTEST_REFRESH), LONGEST_REFRESH) : 0;
    if (interval === refreshEvery) return;
    refreshEvery = interval;
    startTimers();
  };

  // Hidden (a minimised window, a pane the application hid, a background tab): no timers at
  // all. Shown again: the state and the traffic at once, then the timers as before.
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      stopTimers();
      return;
    }
    refreshState();
    sampleTraffic();
    startTimers();
  });

  window.externalHostNameExpires = function (seconds) {
    seconds = Number(seconds);
    hostNameExpires = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
    renderExpiry();
  };

  window.externalOptionErrors = function (list) {
    optionErrors = (Array.isArray(list) ? list : [])
      .filter((e) => e && typeof e === "object")
      .map((e) => ({ option: String(e.option || ""), message: String(e.message || "") }));
    renderSummary();
  };

  // What the application knows is wrong with the site (the computer can't be kept awake,
  // users can no longer sign in): a list of texts, empty for nothing.
  window.externalApplicationProblems = function (texts) {
    applicationProblems = Array.isArray(texts) ? texts.filter((text) => typeof text === "string" && text) : [];
    renderSummary();
  };

  window.webKitAppearanceDidChange = function (name) {
    toldAppearance = /dark/i.test(String(name)) ? "dark" : "light";
    applyAppearance();
  };

  $("refresh").addEventListener("click", () => {
    const application = window.ostrelMessageHandlers && window.ostrelMessageHandlers.requestUpdate;
    if (application) {
      application.postMessage(null);
    } else {
      refreshState();
      sampleTraffic();
    }
  });

  applyAppearance();
  refreshState();
  sampleTraffic();
  window.autoUpdate(5000);
})();
