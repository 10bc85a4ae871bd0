// kt47 serve's page in Debian's chromium, headless, on the simulated bus:
// the grid, a set-id from the module panel, the station, and the page's own
// accessibility check. Screenshots go to KT47_ARTEFACTS.
// Run: node --test console.test.mjs (KT47_SIMULATED names the program).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const program = process.env.KT47_SIMULATED;
const artefacts = process.env.KT47_ARTEFACTS || tmpdir();
const browserPath = process.env.KT47_CHROMIUM || "/usr/bin/chromium";
mkdirSync(artefacts, { recursive: true });

// Starts kt47 serve on the bus described; resolves to {url, child, logDir}.
// KT47_SERVE_WRAPPER (e.g. "wine") runs the program through another.
function serve(bus) {
  const logDir = mkdtempSync(join(tmpdir(), "kt47-console-"));
  const wrapper = process.env.KT47_SERVE_WRAPPER ? [process.env.KT47_SERVE_WRAPPER] : [];
  const argv = [...wrapper, program, "serve", "--log-dir", logDir];
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, KT47_SIM: bus }, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("kt47 serve printed no address: " + out)), 60000);
    child.stdout.on("data", (data) => {
      out += data;
      const match = out.match(/^kt47 console: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\r?\n/);
      if (match) { clearTimeout(timer); resolve({ url: match[1], child, logDir }); }
    });
    child.on("exit", (code) => reject(new Error("kt47 serve ended with " + code + ": " + out)));
  });
}

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox"] });
});
after(async () => { await browser?.close(); });

async function openPage(bus) {
  const server = await serve(bus);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector("#scan-summary:has-text('asked')");
  return { page, context, server, close: async () => { await context.close(); server.child.kill("SIGTERM"); } };
}

const cell = (page, channel, id) => page.locator(`.cell[data-channel="${channel}"][data-id="${id}"]`);

test("the grid shows the simulated bus by verdict, and the address bar keeps no token", async () => {
  const s = await openPage("master=1,serial:A100;child=3;child=40;child=40;child=200,refuse");
  try {
    assert.equal(new URL(s.page.url()).search, "");
    assert.match(await s.page.locator("#scan-summary").innerText(), /asked 255 IDs: 1 present, 1 garbled, 1 refused/);
    const cases = [[3, "present"], [40, "garbled"], [200, "refused"], [4, "absent"], [254, "absent"]];
    for (const [id, verdict] of cases) {
      assert.equal(await cell(s.page, 0, id).getAttribute("class"), "cell " + verdict, "ID " + id);
      assert.equal(await cell(s.page, 0, id).getAttribute("aria-label"),
        `ID ${id} on channel 0: ${verdict === "absent" ? "nobody" : verdict}`);
    }
    await s.page.screenshot({ path: join(artefacts, "console-bus.png"), fullPage: true });
  } finally { await s.close(); }
});

// Another server on this host, on another port (another user's, say): what the browser sends it.
function otherServer() {
  const seen = [];
  const server = createServer((request, response) => {
    seen.push(request.headers);
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end("<!DOCTYPE html><title>another server</title><p>another server</p>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen })));
}

test("the token stays in the tab: no cookie, not in the address, a reload keeps working, no other server sees it", async () => {
  const s = await openPage("master=1,serial:A100;child=3");
  const other = await otherServer();
  try {
    const token = new URL(s.server.url).searchParams.get("token");
    assert.equal(s.page.url(), new URL("/", s.server.url).href);
    assert.equal(await s.page.evaluate(() => document.cookie), "");
    assert.deepEqual(await s.context.cookies(), []);
    // A reload of / finds the token in the tab's storage: the scan and the stream work.
    await s.page.reload();
    await s.page.waitForSelector("#scan-summary:has-text('asked 255 IDs: 1 present')");
    await s.page.waitForSelector("#link-state:has-text('connected')");
    // Another server on 127.0.0.1, in the same browser: the token goes nowhere with it.
    const port = other.server.address().port;
    const tab = await s.context.newPage();
    await tab.goto(`http://127.0.0.1:${port}/`);
    await s.page.goto(`http://127.0.0.1:${port}/?from=console`);
    assert.ok(other.seen.length >= 2, "both pages reached it");  // a favicon's request too, maybe
    for (const headers of other.seen) {
      assert.equal(headers.cookie, undefined);
      assert.ok(!JSON.stringify(headers).includes(token), JSON.stringify(headers));
    }
    // A new tab on the console's own address without the token is told where to go.
    await tab.goto(new URL("/", s.server.url).href);
    await tab.waitForSelector("#link-state:has-text('Not authorised: open the address kt47 serve printed')");
    assert.equal(await tab.evaluate(() => sessionStorage.getItem("kt47-token")), null);
  } finally { other.server.close(); await s.close(); }
});

test("the grid follows watch's changes as they come, without a scan", async () => {
  const s = await openPage("master=1,serial:A100;child=3;child=12,from:4000,until:30000");
  try {
    assert.equal(await cell(s.page, 0, 12).getAttribute("class"), "cell absent");
    await s.page.locator("#watch-button").click();
    await s.page.waitForSelector("#watch-button[aria-pressed='true']");
    await s.page.waitForSelector('.cell[data-id="12"].present', { timeout: 30000 });
    await s.page.screenshot({ path: join(artefacts, "console-watch.png"), fullPage: true });
    await s.page.waitForSelector('.cell[data-id="12"].absent', { timeout: 30000 });
    assert.equal(await s.page.locator("#scan-summary").innerText(), "watch: ID 12 on channel 0 present -> absent");
    assert.equal(await cell(s.page, 0, 3).getAttribute("class"), "cell present");
    await s.page.locator("#watch-button").click();
    await s.page.waitForSelector("#watch-button[aria-pressed='false']");
    assert.match(await s.page.locator("#scan-summary").innerText(), /^watch: \d+ scans, 3 changes$/);
  } finally { await s.close(); }
});

test("a set-id from the module panel, by keyboard, moves the module in the grid; a taken ID asks first", async () => {
  const s = await openPage("master=1,serial:A100;child=3;child=12");
  try {
    await cell(s.page, 0, 3).focus();
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector("#module-facts dd");
    assert.equal(await s.page.locator("#module-facts dd").first().innerText(), "3");
    // Onto 12, taken: nothing sent, the page asks.
    await s.page.keyboard.type("12");
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector("#force-ask:not([hidden])");
    assert.match(await s.page.locator("#force-text").innerText(), /^set-id: ID 12 is taken on channel 0/);
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "force-no");
    await s.page.keyboard.press("Enter");
    // Onto 41, free.
    await s.page.locator("#new-id").fill("41");
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector("#module-result:has-text('read back')");
    assert.equal(await s.page.locator("#module-result").innerText(), "set-id: 3 -> 41, read back at 41");
    assert.equal(await cell(s.page, 0, 41).getAttribute("class"), "cell present selected");
    assert.equal(await cell(s.page, 0, 3).getAttribute("class"), "cell absent");
    // A fresh scan agrees: the change is the bus's, not the page's.
    await s.page.locator("#scan-button").click();
    await s.page.waitForSelector("#scan-summary:has-text('2 present')");
    assert.match(await cell(s.page, 0, 41).getAttribute("class"), /^cell present( selected)?$/);
    assert.equal(await cell(s.page, 0, 3).getAttribute("class"), "cell absent");
    await cell(s.page, 0, 41).click();
    await s.page.waitForSelector("#module-facts dd");
    await s.page.locator("#health-button").click();
    await s.page.waitForSelector("#module-result:has-text('health: exit 0')");
    assert.deepEqual(await s.page.locator("#health-facts dd").first().innerText(), "100 of 100 (0 % lost)");
    await s.page.screenshot({ path: join(artefacts, "console-module-panel.png"), fullPage: true });
  } finally { await s.close(); }
});

test("a module that refuses: the panel says kt47's words once, and the grid keeps it", async () => {
  const s = await openPage("master=1,serial:A100;child=200,refuse");
  try {
    await cell(s.page, 0, 200).focus();
    await s.page.keyboard.press("Enter");
    await s.page.locator("#new-id").fill("41");
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector("#module-result:has-text('refused')");
    assert.equal(await s.page.locator("#module-result").innerText(),
      "set-id: opening module 200 on channel 0 failed: the module refused (status 0x3F)");
    assert.equal(await cell(s.page, 0, 41).getAttribute("class"), "cell absent");
    assert.match(await cell(s.page, 0, 200).getAttribute("class"), /^cell refused( selected)?$/);
  } finally { await s.close(); }
});

test("the station runs three modules through, the first with its barcode, and the log is kt47 assign's", async () => {
  // Three modules at the factory's ID 12, one after the other on the bus's
  // clock; the first comes once its barcode is scanned, the last stays on.
  const s = await openPage("master=1,serial:A100;child=12,from:40000,until:42000;child=12,from:44000,until:46000;" +
    "child=12,from:48000");
  try {
    await s.page.locator("#show-station").click();
    await s.page.locator("#station-ids").fill("20-29");
    await s.page.locator("#station-log").fill("line.log");
    await s.page.locator("#station-start").click();
    await s.page.waitForSelector("#station-big.waiting");
    // The scanner types into the field the start left focused, and Enter.
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "station-label");
    await s.page.keyboard.type("SN-0001");
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector("#station-detail:has-text('Label for the next module: SN-0001')");
    await s.page.screenshot({ path: join(artefacts, "console-station-waiting.png") });
    await s.page.waitForFunction(() => document.getElementById("count-given").textContent === "3", null,
      { timeout: 60000 });
    assert.deepEqual(await s.page.locator("#station-history li").allInnerTexts(), [
      "ID 22 given — remove the module", "ID 21 given — remove the module",
      "ID 20 given — remove the module (label SN-0001)"]);
    assert.equal(await s.page.locator("#station-big").innerText(), "ID 22 given — remove the module");
    assert.equal(await s.page.locator("#station-big").getAttribute("class"), "big given");
    await s.page.screenshot({ path: join(artefacts, "console-station-given.png") });
    await s.page.locator("#station-stop").click();
    await s.page.waitForSelector("#station-detail:has-text('Run ended: 3 given, 0 failed')");
    const lines = readFileSync(join(s.server.logDir, "line.log"), "utf8").split("\n");
    assert.equal(lines.pop(), "");
    const records = lines.map((line) => JSON.parse(line));
    assert.deepEqual(records.map((r) => r.result + " " + r.old_id + "->" + r.new_id),
      ["setting 12->20", "given 12->20", "setting 12->21", "given 12->21", "setting 12->22", "given 12->22"]);
    for (const r of records) assert.equal(r.serial, "A100");
    assert.deepEqual(records.map((r) => r.label), ["SN-0001", "SN-0001", undefined, undefined, undefined, undefined]);
  } finally { await s.close(); }
});

test("the health view, by keyboard, shows doctor's checks on the master held, each with its hint", async () => {
  const cases = [
    { bus: "master=1,serial:A100;child=12", failing: [], exit: 0, result: "doctor: exit 0, every check ok",
      link: { id: "12", answered: "50 of 50 (0 % lost)", result: "health: exit 0" } },
    { bus: "master=1,serial:A100;child=1;child=2", failing: ["child"], exit: 5,
      result: "doctor: exit 5 (not ok: child)", screenshot: "console-health.png",
      link: { id: "255", answered: "0 of 50 (100 % lost)", result: "health: no module of --ids answered (exit 5)" } },
  ];
  for (const c of cases) {
    const s = await openPage(c.bus);
    try {
      // From the view buttons to the doctor's button by Tab and Enter alone.
      await s.page.locator("#show-station").focus();
      await s.page.keyboard.press("Tab");
      assert.equal(await s.page.evaluate(() => document.activeElement.id), "show-health");
      await s.page.keyboard.press("Enter");
      await s.page.locator("#doctor-channel").focus();
      await s.page.keyboard.press("Tab");
      assert.equal(await s.page.evaluate(() => document.activeElement.id), "doctor-button");
      await s.page.keyboard.press("Enter");
      await s.page.waitForSelector("#doctor-result:has-text('exit')");
      assert.equal(await s.page.locator("#doctor-result").innerText(), c.result);
      const items = await s.page.locator("#doctor-checks li").evaluateAll((list) => list.map((li) => ({
        verdict: li.querySelector(".verdict").textContent, name: li.querySelector("strong").textContent,
        text: li.textContent, hint: li.querySelector(".hint")?.textContent })));
      assert.deepEqual(items.map((i) => i.name).filter((n) => !n.startsWith("usb") && n !== "udev_rule"),
        ["backend", "devices", "open", "latency", "master", "child", "health"]);
      for (const i of items.filter((i) => !i.name.startsWith("usb") && i.name !== "udev_rule")) {
        const failing = c.failing.includes(i.name);
        assert.equal(i.verdict, failing ? "not ok" : "ok", i.name);
        assert.equal(i.hint === undefined, !failing, i.name);
      }
      const open = items.find((i) => i.name === "open");
      assert.equal(open.text, "okopen: the web console holds the master open (chosen by first), serial A100");
      if (c.failing.includes("child")) {
        const child = items.find((i) => i.name === "child");
        assert.match(child.text, /child: no module answers at 255 on channel 0what to do: attach one module/);
      }
      // A health run of the link, typed: its figures, and its failure as kt47 words it.
      await s.page.locator("#link-id").fill(c.link.id);
      await s.page.locator("#link-count").fill("50");
      await s.page.keyboard.press("Enter");
      await s.page.waitForSelector("#link-result:has-text('exit')");
      assert.equal(await s.page.locator("#link-result").innerText(), c.link.result);
      assert.equal(await s.page.locator("#link-facts dd").first().innerText(), c.link.answered);
      if (c.screenshot) await s.page.screenshot({ path: join(artefacts, c.screenshot), fullPage: true });
    } finally { await s.close(); }
  }
});

// The page's own accessibility check: every control named, text contrast,
// focus visible and in reading order.
test("the page passes its own accessibility check", async () => {
  const s = await openPage("master=1,serial:A100;child=3;child=40;child=40;child=200,refuse");
  try {
    for (const view of ["#show-bus", "#show-station", "#show-health"]) {
      await s.page.locator(view).click();
      if (view === "#show-bus") { await cell(s.page, 0, 3).click(); await s.page.waitForSelector("#module-facts dd"); }
      if (view === "#show-health") {
        // Its checks shown, one not ok (two children, none alone at 255).
        await s.page.locator("#doctor-button").click();
        await s.page.waitForSelector("#doctor-checks li.not-ok .hint");
      }
      const problems = await s.page.evaluate(() => {
        const found = [];
        const visible = (e) => e.offsetParent !== null || getComputedStyle(e).position === "fixed";
        // Names.
        for (const input of document.querySelectorAll("input, select, textarea")) {
          if (!visible(input)) continue;
          const named = (input.id && document.querySelector(`label[for="${input.id}"]`)) ||
            input.getAttribute("aria-label") || input.getAttribute("aria-labelledby");
          if (!named) found.push("unlabelled input " + (input.id || input.outerHTML));
        }
        for (const button of document.querySelectorAll("button")) {
          if (!visible(button)) continue;
          const name = (button.getAttribute("aria-label") || button.textContent).trim();
          if (!name) found.push("button without a name " + button.outerHTML);
        }
        if (!document.documentElement.lang) found.push("no lang on the page");
        // Contrast (WCAG 2: 4.5:1, 3:1 for large text).
        const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
        const luminance = ([r, g, b]) => {
          const f = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const background = (e) => {
          for (let n = e; n; n = n.parentElement) {
            const c = rgb(getComputedStyle(n).backgroundColor);
            if (c.length === 3 || (c.length === 4 && c[3] > 0.9)) return c.slice(0, 3);
          }
          return [255, 255, 255];
        };
        for (const e of document.querySelectorAll("body *")) {
          if (!visible(e)) continue;
          const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
          if (!own) continue;
          const style = getComputedStyle(e);
          const a = luminance(rgb(style.color).slice(0, 3)), b = luminance(background(e));
          const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          const size = parseFloat(style.fontSize);
          const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
          if (ratio < (large ? 3 : 4.5)) found.push(`contrast ${ratio.toFixed(2)} of "${e.textContent.trim().slice(0, 30)}"`);
        }
        return found;
      });
      assert.deepEqual(problems, [], view);
    }
    // Focus order: Tab walks the controls in the order they stand, and each shows its focus.
    await s.page.locator("#show-bus").click();
    await s.page.locator("#show-bus").focus();
    const order = [];
    for (let i = 0; i < 8; i++) {
      await s.page.keyboard.press("Tab");
      order.push(await s.page.evaluate(() => {
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return (e.id || e.dataset.id || e.tagName) + (style.outlineStyle === "none" ? " (no focus ring)" : "");
      }));
    }
    assert.deepEqual(order, ["show-station", "show-health", "scan-channels", "scan-ids", "scan-button", "watch-button", "0",
      "1"]);
  } finally { await s.close(); }
});
