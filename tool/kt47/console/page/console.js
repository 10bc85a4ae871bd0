// The console's page: the bus as a grid of IDs per channel, a module's panel,
// and the station. Every answer comes from kt47's own commands on the
// server; the page only shows it.
"use strict";

const $ = (id) => document.getElementById(id);
const verdicts = {};  // "channel/id" -> "present", "garbled", "refused"
let channels = [0];
let selected = null;  // {channel, id}
let soundOn = false;
let audio = null;

// The run's token: from the printed address (?token=) into this tab's own
// storage, which is this origin's (so this port's) alone, and out of the
// address bar and the history; a reload finds it there. No cookie holds
// it: a browser would send that to every server on this host.
const notAuthorised = "Not authorised: open the address kt47 serve printed";
function takeToken() {
  const given = new URLSearchParams(location.search).get("token");
  if (given) {
    sessionStorage.setItem("kt47-token", given);
    history.replaceState(null, "", location.pathname);
  }
  return sessionStorage.getItem("kt47-token");
}
const token = takeToken();

async function api(path, body) {
  const headers = {"X-KT47-Token": token || ""};
  const options = body === undefined ? {headers} : {
    method: "POST", headers: Object.assign({"Content-Type": "application/json"}, headers), body: JSON.stringify(body)};
  const response = await fetch(path, Object.assign({credentials: "omit"}, options));
  let answer = null;
  try { answer = await response.json(); } catch (e) { answer = {type: "error", error: "no answer", exit: null}; }
  if (response.status === 401) $("link-state").textContent = notAuthorised;
  return answer;
}

// A result as kt47 words it: its error, or what it did.
// kt47's message under the label, unless kt47 named its command already
// ("set-id: opening module 200 ... failed").
function named(label, message) {
  return /^[a-z][a-z-]*: /.test(message) ? message : label + ": " + message;
}

function words(command, answer) {
  if (answer.type === "error") return answer.error;
  switch (command) {
    case "set-id":
      if (answer.changed === false) return "set-id: the module has ID " + answer.new_id + " already; nothing to do";
      if (answer.message) return named("set-id", answer.message);
      return "set-id: " + answer.old_id + " -> " + answer.new_id + ", read back at " + answer.new_id;
    case "params":
      return answer.message ? named("params set", answer.message)
                            : "params set: " + answer.opaque + ", " + answer.duration_sec + " s, read back";
    case "write-byte": return answer.ok === false ? named("write-byte", answer.message) : "write-byte: ok";
    default: return answer.ok === false ? named(command, answer.message) : command + ": ok";
  }
}

function cellText(channel, id) {
  const verdict = verdicts[channel + "/" + id] || "absent";
  return "ID " + id + " on channel " + channel + ": " + (verdict === "absent" ? "nobody" : verdict);
}

function drawGrids() {
  const box = $("grids");
  box.textContent = "";
  for (const channel of channels) {
    const title = document.createElement("h3");
    title.id = "grid-title-" + channel;
    title.textContent = "Channel " + channel;
    const grid = document.createElement("div");
    grid.className = "grid";
    grid.setAttribute("role", "group");
    grid.setAttribute("aria-labelledby", title.id);
    for (let id = 0; id <= 254; id++) {
      const verdict = verdicts[channel + "/" + id] || "absent";
      const cell = document.createElement("button");
      cell.type = "button";
      cell.className = "cell " + verdict;
      cell.textContent = id;
      cell.dataset.channel = channel;
      cell.dataset.id = id;
      cell.setAttribute("aria-label", cellText(channel, id));
      cell.title = cellText(channel, id);
      if (selected && selected.channel === channel && selected.id === id) cell.classList.add("selected");
      cell.addEventListener("click", () => openModule(channel, id));
      grid.appendChild(cell);
    }
    box.appendChild(title);
    box.appendChild(grid);
  }
}

function mark(channel, id, verdict) {
  const key = channel + "/" + id;
  if (verdict === "absent") delete verdicts[key]; else verdicts[key] = verdict;
  const cell = document.querySelector('.cell[data-channel="' + channel + '"][data-id="' + id + '"]');
  if (!cell) return;
  cell.className = "cell " + verdict + (selected && selected.channel === channel && selected.id === id ? " selected" : "");
  cell.setAttribute("aria-label", cellText(channel, id));
  cell.title = cellText(channel, id);
}

async function scan(event) {
  if (event) event.preventDefault();
  const list = $("scan-channels").value.trim() || "0";
  const ids = $("scan-ids").value.trim() || "0-254";
  $("scan-summary").textContent = "scanning…";
  const answer = await api("/api/scan?channels=" + encodeURIComponent(list) + "&ids=" + encodeURIComponent(ids));
  if (answer.exit === 2) { $("scan-summary").textContent = answer.error; return; }
  const seen = new Set();
  for (const entry of answer.entries || []) seen.add(entry.channel);
  channels = expand(list);
  for (const key of Object.keys(verdicts)) delete verdicts[key];
  for (const entry of answer.entries || []) {
    if (entry.id !== 255) verdicts[entry.channel + "/" + entry.id] = entry.verdict;
  }
  drawGrids();
  const s = answer.summary;
  $("scan-summary").textContent = answer.error ? "scan: " + answer.error
    : "asked " + s.asked + " IDs: " + s.present + " present, " + s.garbled + " garbled, " + s.refused + " refused";
}

// "0,2-3" as [0, 2, 3] (the server checked it already).
function expand(list) {
  const out = [];
  for (const part of list.split(",")) {
    const [a, b] = part.split("-").map(Number);
    for (let c = a; c <= (isNaN(b) ? a : b) && out.length < 256; c++) if (!out.includes(c)) out.push(c);
  }
  return out.length ? out : [0];
}

async function openModule(channel, id) {
  selected = {channel, id};
  document.querySelectorAll(".cell.selected").forEach((c) => c.classList.remove("selected"));
  const cell = document.querySelector('.cell[data-channel="' + channel + '"][data-id="' + id + '"]');
  if (cell) cell.classList.add("selected");
  const panel = $("module-panel");
  panel.hidden = false;
  $("module-title").textContent = "Module " + id + " on channel " + channel;
  $("force-ask").hidden = true;
  $("health-facts").textContent = "";
  $("module-result").textContent = "reading…";
  const answer = await api("/api/module?channel=" + channel + "&id=" + id);
  const facts = $("module-facts");
  facts.textContent = "";
  const add = (name, value) => {
    const dt = document.createElement("dt"); dt.textContent = name;
    const dd = document.createElement("dd"); dd.textContent = value;
    facts.appendChild(dt); facts.appendChild(dd);
  };
  if (answer.type === "error") { add("Error", answer.error); $("module-result").textContent = ""; return; }
  const g = answer.get_id, c = answer.check, b = answer.byte, p = answer.params;
  add("ID", g.type === "error" ? g.error : g.ok === false ? g.message : String(g.id));
  add("Check", c.type === "error" ? c.error : c.ok ? "ok" : c.message);
  add("Byte", b.type === "error" ? b.error : b.ok === false ? b.message : String(b.value));
  add("Params", p.type === "error" ? p.error : p.ok === false ? p.message : p.opaque + ", " + p.duration_sec + " s");
  if (p.opaque) { $("params-opaque").value = p.opaque; $("params-duration").value = p.duration_sec; }
  if (b.value !== undefined) $("byte-value").value = b.value;
  $("module-result").textContent = "";
  $("new-id").focus();
}

async function setId(force) {
  const {channel, id} = selected;
  const newId = $("new-id").value.trim();
  const answer = await api("/api/set-id", {channel, id, new_id: newId, force});
  if (answer.exit === 6 && !force) {
    $("force-text").textContent = answer.error + " Give it anyway? The read-back cannot then tell the two apart.";
    $("force-ask").hidden = false;
    $("force-no").focus();
    return;
  }
  $("force-ask").hidden = true;
  $("module-result").textContent = words("set-id", answer);
  if (answer.type === "change" && answer.verified) {
    mark(channel, id, "absent");
    mark(channel, answer.new_id, "present");
    await openModule(channel, answer.new_id);
    $("module-result").textContent = words("set-id", answer);
  }
}

// A health run's figures, as kt47 health counts them, into the list facts;
// its outcome into the line result.
async function health(channel, id, count, facts, result) {
  result.textContent = "health: asking…";
  const answer = await api("/api/health?channel=" + encodeURIComponent(channel) + "&id=" + encodeURIComponent(id) +
    "&count=" + encodeURIComponent(count));
  facts.textContent = "";
  // A run that failed has its figures too (all lost, say): both are shown.
  for (const row of answer.rows || []) {
    if (row.type !== "row") continue;
    const e = row.errors || {};
    const fixed = (v) => (typeof v === "number" ? v.toFixed(3) : "-");
    const add = (name, value) => {
      const dt = document.createElement("dt"); dt.textContent = name;
      const dd = document.createElement("dd"); dd.textContent = value;
      facts.appendChild(dt); facts.appendChild(dd);
    };
    add("Answered", row.answered + " of " + row.sent + " (" + row.loss_pct + " % lost)");
    add("Errors", "timeout " + e.timeout + ", garbled " + e.garbled + ", refused " + e.refused + ", driver " +
        e.driver + ", other ID " + e.other_id);
    add("Latency (ms)", "avg " + fixed(row.avg) + ", best " + fixed(row.best) + ", worst " + fixed(row.worst));
  }
  result.textContent = answer.error ? answer.error + " (exit " + answer.exit + ")" : "health: exit " + answer.exit;
}

// kt47 doctor on the server's master: each check as kt47 doctor words it,
// ok or not ok, what it found and what to do.
async function doctor(event) {
  event.preventDefault();
  const channel = $("doctor-channel").value.trim() || "0";
  const list = $("doctor-checks");
  $("doctor-result").textContent = "doctor: checking…";
  const answer = await api("/api/doctor?channel=" + encodeURIComponent(channel));
  list.textContent = "";
  for (const check of answer.checks || []) {
    const item = document.createElement("li");
    item.className = check.ok ? "ok" : "not-ok";
    const verdict = document.createElement("span");
    verdict.className = "verdict";
    verdict.textContent = check.ok ? "ok" : "not ok";
    const name = document.createElement("strong");
    name.textContent = check.name;
    item.append(verdict, name, ": " + check.detail);
    if (!check.ok) {
      const hint = document.createElement("p");
      hint.className = "hint";
      hint.textContent = "what to do: " + check.hint;
      item.appendChild(hint);
    }
    list.appendChild(item);
  }
  const failed = (answer.checks || []).filter((check) => !check.ok).map((check) => check.name);
  $("doctor-result").textContent = answer.error ? "doctor: " + answer.error
    : "doctor: exit " + answer.exit + (failed.length ? " (not ok: " + failed.join(", ") + ")" : ", every check ok");
}

async function operate(command, path, extra) {
  const {channel, id} = selected;
  const answer = await api(path, Object.assign({channel, id}, extra));
  $("module-result").textContent = words(command, answer);
}

// The station: its lines as they come.
let counts = {given: 0, failed: 0};
function big(state, text) {
  const box = $("station-big");
  box.className = "big " + state;
  box.textContent = text;
}

function beep(good) {
  if (!soundOn) return;
  try {
    audio = audio || new AudioContext();
    const tone = audio.createOscillator();
    const gain = audio.createGain();
    tone.frequency.value = good ? 880 : 220;
    gain.gain.value = 0.2;
    tone.connect(gain).connect(audio.destination);
    tone.start();
    tone.stop(audio.currentTime + (good ? 0.15 : 0.6));
  } catch (e) { /* no sound here */ }
}

function remember(text) {
  const item = document.createElement("li");
  item.textContent = text;
  $("station-history").prepend(item);
}

async function toggleWatch() {
  const button = $("watch-button");
  if (button.getAttribute("aria-pressed") === "true") {
    await api("/api/watch/stop", {});
    return;
  }
  channels = expand($("scan-channels").value.trim() || "0");
  drawGrids();
  const answer = await api("/api/watch/start", {
    channels: $("scan-channels").value.trim() || "0", ids: $("scan-ids").value.trim() || "0-254"});
  if (answer.type === "error") $("scan-summary").textContent = answer.error;
}

function onEvent(line) {
  const detail = $("station-detail");
  if (line.type === "change") {
    mark(line.channel, line.id, line.to);
    $("scan-summary").textContent = "watch: ID " + line.id + " on channel " + line.channel + " " + line.from +
      " -> " + line.to;
    return;
  }
  if (line.event === "watch_started" || line.event === "watch_ended") {
    const on = line.event === "watch_started";
    $("watch-button").setAttribute("aria-pressed", String(on));
    $("watch-button").textContent = on ? "Stop watching" : "Watch";
    if (!on && line.exit !== 0) $("scan-summary").textContent = "watch ended (exit " + line.exit + ")";
    return;
  }
  if (line.type === "summary" && line.scans !== undefined) {
    $("scan-summary").textContent = "watch: " + line.scans + " scans, " + line.changes + " changes";
    return;
  }
  if (line.event === "station_started") {
    counts = {given: 0, failed: 0};
    $("count-given").textContent = "0"; $("count-failed").textContent = "0";
    $("station-history").textContent = "";
    big("waiting", "Attach the next module");
  } else if (line.event === "waiting") {
    if (!$("station-big").classList.contains("waiting")) big("waiting", "Attach the next module");
  } else if (line.event === "cycle") {
    if (line.result === "given" || line.result === "recovered") {
      counts.given++;
      big("given", "ID " + line.new_id + " given — remove the module");
      mark(line.channel, line.new_id, "present");
      beep(true);
    } else if (line.result === "failed") {
      counts.failed++;
      big("failed", "ID " + line.new_id + " failed: " + line.message + ". Remove the module and set it aside");
      beep(false);
    } else if (line.result === "given_before") {
      big("failed", "This module has ID " + line.new_id + " from before: nothing was sent. Remove the module");
      beep(false);
    } else {
      big("failed", "The module holds ID " + line.new_id + " of the range, not given by this log: remove it");
      beep(false);
    }
    $("count-given").textContent = counts.given; $("count-failed").textContent = counts.failed;
    remember($("station-big").textContent + (line.label ? " (label " + line.label + ")" : ""));
  } else if (line.event === "two_modules" || line.event === "refused") {
    big("failed", line.message);
    beep(false);
  } else if (line.type === "error") {
    big("failed", line.error);
    beep(false);
  } else if (line.event === "station_ended") {
    if (!$("station-big").classList.contains("failed")) big("idle", "Stopped");
  }
  if (line.type === "summary") detail.textContent = "Run ended: " + line.given + " given, " + line.failed + " failed";
  else if (line.event === "log") detail.textContent = line.records + " records read from " + line.file;
}

// The event stream (Server-Sent Events on the wire), read with fetch so
// that it carries the token's header as every request does.
async function listen() {
  for (;;) {
    try {
      const response = await fetch("/api/events", {headers: {"X-KT47-Token": token}, credentials: "omit"});
      if (response.status === 401) { $("link-state").textContent = notAuthorised; return; }
      if (!response.ok || !response.body) throw new Error("status " + response.status);
      $("link-state").textContent = "connected";
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let pending = "";
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        pending += value;
        let end;
        while ((end = pending.indexOf("\n\n")) >= 0) {
          const message = pending.slice(0, end);
          pending = pending.slice(end + 2);
          const data = message.split("\n").filter((l) => l.startsWith("data:")).map((l) => l.slice(5).replace(/^ /, ""));
          if (!data.length) continue;  // a comment line: the stream is alive
          try { onEvent(JSON.parse(data.join("\n"))); } catch (e) { /* not ours */ }
        }
      }
    } catch (e) { /* lost: try again below */ }
    $("link-state").textContent = "connection lost; retrying…";
    await new Promise((resume) => setTimeout(resume, 2000));
  }
}

function show(view) {
  for (const name of ["bus", "station", "health"]) {
    $(name + "-view").hidden = name !== view;
    $("show-" + name).setAttribute("aria-pressed", String(name === view));
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.addEventListener("click", () => { soundOn = true; }, {once: true});
  $("show-bus").addEventListener("click", () => show("bus"));
  $("show-station").addEventListener("click", () => show("station"));
  $("show-health").addEventListener("click", () => show("health"));
  $("doctor-form").addEventListener("submit", doctor);
  $("scan-form").addEventListener("submit", scan);
  $("watch-button").addEventListener("click", toggleWatch);
  $("setid-form").addEventListener("submit", (e) => { e.preventDefault(); setId(false); });
  $("force-yes").addEventListener("click", () => setId(true));
  $("force-no").addEventListener("click", () => { $("force-ask").hidden = true; $("new-id").focus(); });
  $("params-form").addEventListener("submit", (e) => {
    e.preventDefault();
    operate("params", "/api/params", {opaque: $("params-opaque").value.trim(), duration: $("params-duration").value.trim()});
  });
  $("byte-form").addEventListener("submit", (e) => {
    e.preventDefault();
    operate("write-byte", "/api/write-byte", {value: $("byte-value").value.trim()});
  });
  $("check-button").addEventListener("click", () => openModule(selected.channel, selected.id));
  $("health-button").addEventListener("click",
    () => health(selected.channel, selected.id, 100, $("health-facts"), $("module-result")));
  $("link-form").addEventListener("submit", (e) => {
    e.preventDefault();
    health($("link-channel").value.trim() || "0", $("link-id").value.trim() || "255", $("link-count").value.trim() || "100",
      $("link-facts"), $("link-result"));
  });
  $("reset-button").addEventListener("click", () => operate("reset", "/api/reset", {}));
  $("close-panel").addEventListener("click", () => { $("module-panel").hidden = true; selected = null; });
  $("station-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const answer = await api("/api/station/start", {
      ids: $("station-ids").value.trim(), log: $("station-log").value.trim(),
      channel: $("station-channel").value.trim() || "0"});
    if (answer.type === "error") big("failed", answer.error);
    else $("station-label").focus();
  });
  $("station-stop").addEventListener("click", () => api("/api/station/stop", {}));
  // A scanner in keyboard mode types the code and Enter.
  $("label-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const answer = await api("/api/station/label", {label: $("station-label").value});
    $("station-detail").textContent = answer.type === "error" ? answer.error
      : "Label for the next module: " + answer.label;
    $("station-label").value = "";
  });
  drawGrids();
  if (!token) { $("link-state").textContent = notAuthorised; $("scan-summary").textContent = notAuthorised; return; }
  listen();
  scan();
});
