// Browser, page and fixture helpers shared by the page tests.
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { installFakeBridge } from './fake-bridge.mjs';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// 2026-03-15 19:00 in Seoul; UTC is still the same day, but 15:00Z and later is the next local day.
export const NOW = new Date('2026-03-15T10:00:00Z');
export const TIME_ZONE = 'Asia/Seoul';

export const FOLDERS = [
  { name: 'INBOX', path: 'INBOX', unread_count: 3, total_count: 10 },
  { name: 'Sent', path: 'Sent', unread_count: 0, total_count: 2 },
  { name: 'Drafts', path: 'Drafts', unread_count: 0, total_count: 0 },
  { name: 'Trash', path: 'Trash', unread_count: 0, total_count: 0 },
  { name: 'Spam', path: 'Spam', unread_count: 0, total_count: 0 },
  { name: 'Work & "Play" <x>', path: 'Work & "Play" <x>', unread_count: 1, total_count: 1 },
];

export function header(uid, fields = {}) {
  return {
    uid, subject: `Subject ${uid}`, from: `sender${uid}@example.test`, date: '2026-03-15T01:30:00Z',
    is_read: true, is_starred: false, has_attachments: false, ...fields,
  };
}

export const INBOX = [
  header(12, { subject: '<b>Hello</b> & bye', from: 'alice@example.test', is_read: false }),
  header(11, { subject: '', from: '<img src=x onerror="__fake.calls.push(1)">@evil.test', date: '2026-03-14T14:59:00Z' }),
  header(10, { subject: 'Plain', from: 'bob@example.test', date: null }),
];

export function detail(uid, fields = {}) {
  return {
    uid, message_id: `<${uid}@example.test>`, subject: `Subject ${uid}`, from: `sender${uid}@example.test`,
    to: ['me@example.test'], cc: [], date: '2026-03-15T01:30:00Z', body_text: `Body ${uid}`, body_html: null,
    attachments: [], is_read: true, is_starred: false, folder: 'INBOX', ...fields,
  };
}

export const DETAILS = {
  12: detail(12, { subject: '<b>Hello</b> & bye', from: 'alice@example.test',
    body_text: 'line one\n    indented <script>window.__leak = 1</script> & more' }),
  11: detail(11, { subject: '', from: '<img src=x onerror="__fake.calls.push(1)">@evil.test',
    date: '2026-03-14T14:59:00Z', body_html: '<p id="inside">hello</p>', body_text: 'plain 11' }),
  10: detail(10, { subject: 'Re: Plain', from: 'bob@example.test', date: null, body_text: null }),
};

export function defaultAnswers() {
  const cases = {};
  for (const [uid, d] of Object.entries(DETAILS)) cases[uid] = { ok: d };
  return {
    connect: { ok: true },
    logout: { ok: true },
    get_folders: { ok: FOLDERS },
    get_mail_list: { by: 'folder', cases: { INBOX: { ok: INBOX } }, otherwise: { ok: [] } },
    get_mail: { by: 'uid', cases, otherwise: { err: '메일 없음' } },
    search_mail: { ok: [] },
    delete_mail: { ok: true },
    send_mail: { ok: true },
  };
}

let browser;
let server;

export async function startAll() {
  server = await startServer();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Playwright gives every launch a fresh temporary --user-data-dir of its own.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export async function stopAll() {
  if (browser) await browser.close();
  if (server) await server.close();
}


// Opens the page with the fake native side. answers override the defaults by command.
// confirms: the answers to the page's confirmation dialogs, in order (true when they run out).
let pageCount = 0;

// timezoneId: null leaves the zone to the test (Chromium takes one override per page, so a test
// that changes the zone on the way sets every zone itself through the DevTools protocol).
export async function openPage({ answers = {}, form = 'core', raw = false, confirms = [],
  viewport = { width: 1200, height: 800 }, timezoneId = TIME_ZONE } = {}) {
  const context = await browser.newContext({ ...(timezoneId ? { timezoneId } : {}), locale: 'ko-KR', viewport });
  const page = await context.newPage();
  await page.clock.setFixedTime(NOW);
  await page.addInitScript(installFakeBridge, { form, answers: { ...defaultAnswers(), ...answers } });
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => pageErrors.push(e));
  page.on('dialog', async (d) => {
    if (d.type() === 'confirm' && confirms.length > 0 && confirms.shift() === false) await d.dismiss();
    else await d.accept();
  });
  // Each page has a path of its own, so that its requests can be told from those of pages that
  // run at the same time.
  const prefix = `${raw ? '/raw' : ''}/p${++pageCount}/`;
  await page.goto(server.url + prefix + 'index.html');

  const t = {
    page, context, consoleLines, pageErrors,
    calls: () => page.evaluate(() => window.__fake.calls),
    callsOf: async (command) => (await t.calls()).filter((c) => c.command === command),
    dialogs: () => page.evaluate(() => window.__fake.dialogs),
    setAnswer: (command, rule) => page.evaluate(([c, r]) => { window.__fake.answers[c] = r; }, [command, rule]),
    hold: (command, on = true) => page.evaluate(([c, o]) => { window.__fake.hold[c] = o; }, [command, on]),
    release: (command) => page.evaluate((c) => window.__fake.release(c), command),
    requests: () => server.requests.filter((r) => r.startsWith(prefix)).map((r) => r.slice(prefix.length)),
    until: (fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 }),
    // Lets pending answers, handlers and a frame of layout run: for checks that nothing happened.
    settle: () => page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => setTimeout(r, 20)), 0))),
    text: (selector) => page.locator(selector).first().textContent(),
    emptyState: (container) => page.evaluate((c) => ['.empty-state-icon', '.empty-state-text']
      .map((s) => document.querySelector(`${c} > .empty-state > ${s}`)?.textContent.trim() ?? null), container),
    isHidden: (id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id),
    state: () => page.evaluate(() => ({ currentFolder, currentMail, folders, mails, isSending })),
    style: (selector, prop) => page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [selector, prop]),
    // Background changes are animated for 0.2 s: wait for the value the style sheet settles on.
    settledStyle: (selector, prop, expected) => page.waitForFunction(
      ([s, p, e]) => getComputedStyle(document.querySelector(s))[p] === e, [selector, prop, expected], { timeout: 5000 })
      .then(() => expected, async () => t.style(selector, prop)),
    async login({ username = 'alice', password = 'secret-pw', server: domain } = {}) {
      if (domain) await page.selectOption('#server', domain);
      await page.fill('#username', username);
      await page.fill('#password', password);
      await page.click('#loginBtn');
    },
    async loginAndList() {
      await t.login();
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length > 0);
    },
    async openMail(uid) {
      await page.click(`#mailList .mail-item[data-uid="${uid}"]`);
      await t.until((u) => currentMail !== null && currentMail.uid === u
        && document.querySelector('#mailDetail .mail-detail-header') !== null, uid);
    },
    close: () => context.close(),
  };
  return t;
}
