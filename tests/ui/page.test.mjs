// Page tests: the embedded page in headless Chromium, with a fake native side (fake-bridge.mjs).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startAll, stopAll, openPage, header, detail, INBOX, DETAILS, FOLDERS,
} from './harness.mjs';

const CONCURRENCY = Number(process.env.UI_TEST_CONCURRENCY || 3);

before(startAll);
after(stopAll);

// What the folder list, the message list and the reading pane show before any login.
const START_VIEW = { folderRows: 0, folderSpinner: true, list: ['📭', '폴더를 선택하세요'], pane: ['📬', '메일을 선택하세요'] };

async function view(t) {
  return {
    folderRows: await t.page.locator('#folderList .folder-item').count(),
    folderSpinner: await t.page.locator('#folderList > .loading > .spinner').count() === 1,
    list: await t.emptyState('#mailList'),
    pane: await t.emptyState('#mailDetail'),
  };
}

const START_STATE = { currentFolder: 'INBOX', currentMail: null, folders: [], mails: [], isSending: false };

async function withPage(options, body) {
  const t = await openPage(options);
  try {
    await body(t);
  } finally {
    await t.close();
  }
}

const CSS = {
  primary: 'rgb(37, 99, 235)',
  bg: 'rgb(248, 250, 252)',
  border: 'rgb(226, 232, 240)',
  muted: 'rgb(100, 116, 139)',
  active: 'rgb(224, 231, 255)',
  unread: 'rgb(240, 249, 255)',
  white15: 'rgba(255, 255, 255, 0.15)',
};

describe('start-up', { concurrency: CONCURRENCY }, () => {
  test('only the login screen shows, with the first build domain chosen and empty fields', () =>
    withPage({}, async (t) => {
      const { page } = t;
      assert.equal(await page.title(), 'Velmorind Mail');
      const facts = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        charset: document.characterSet,
        standards: document.compatMode,
        options: [...document.querySelectorAll('#server option')].map((o) => [o.value, o.textContent]),
        selected: document.getElementById('server').selectedIndex,
        username: document.getElementById('username').value,
        password: document.getElementById('password').value,
        required: [...document.querySelectorAll('[required]')].map((e) => e.id),
        named: document.querySelectorAll('[name]:not(meta)').length,
        scripts: document.scripts.length,
        scriptIsLast: document.body.lastElementChild === document.scripts[0],
        external: document.querySelectorAll('link, script[src], img, iframe, [style*="url("]').length,
        status: [document.getElementById('statusDot').className, document.getElementById('statusText').textContent],
        folderList: document.querySelector('#folderList > .loading > .spinner') !== null,
        mailList: document.getElementById('mailList').innerText.replace(/\s+/g, ' ').trim(),
        mailDetail: document.getElementById('mailDetail').innerText.replace(/\s+/g, ' ').trim(),
        buttonsInForm: [...document.querySelectorAll('form button')].map((b) => b.id),
      }));
      assert.deepEqual(facts, {
        lang: 'ko', charset: 'UTF-8', standards: 'CSS1Compat',
        options: [['example.test', 'example.test'], ['sample.test', 'sample.test']],
        selected: 0, username: '', password: '', required: ['username', 'password'], named: 0,
        scripts: 1, scriptIsLast: true, external: 0,
        status: ['status-dot connected', '연결됨'],
        folderList: true,
        mailList: '📭 폴더를 선택하세요',
        mailDetail: '📬 메일을 선택하세요',
        buttonsInForm: ['loginBtn'],
      });
      for (const id of ['app', 'composeModal', 'loginError']) assert.ok(await t.isHidden(id), id);
      assert.equal(await t.isHidden('loginScreen'), false);
      assert.equal(await page.locator('#app').isVisible(), false);
      assert.deepEqual(await t.calls(), [], 'nothing is sent to the native side at start-up');
      assert.deepEqual(await t.dialogs(), []);
      assert.deepEqual(t.requests(), ['index.html'],
        'the page loads no file besides itself');
    }));

  test('a page whose domain placeholder was not filled in offers the default pair', () =>
    withPage({ raw: true }, async (t) => {
      const options = await t.page.$$eval('#server option', (os) => os.map((o) => o.value));
      assert.deepEqual(options, ['velmorind.kr', 'example.com']);
    }));

  const bridgeForms = [
    { form: 'core', startAlerts: 0, loggedIn: true },
    { form: 'old', startAlerts: 0, loggedIn: true },
    { form: 'none', startAlerts: 1, loggedIn: false },
  ];
  for (const c of bridgeForms) {
    test(`bridge lookup: ${c.form} form`, () => withPage({ form: c.form }, async (t) => {
      assert.equal((await t.dialogs()).length, c.startAlerts);
      await t.login();
      if (c.loggedIn) {
        await t.until(() => document.querySelectorAll('.folder-item').length > 0);
        assert.deepEqual((await t.callsOf('connect')).length, 1);
      } else {
        await t.until(() => !document.getElementById('loginError').classList.contains('hidden'));
        const text = await t.text('#loginError');
        assert.match(text, /^로그인 실패: .*브리지 API/);
        assert.equal(await t.isHidden('loginScreen'), false);
        assert.equal(await t.page.locator('#loginBtn').textContent(), '로그인');
        assert.ok(t.consoleLines.some((l) => l.type === 'error'), 'a console error names the missing bridge');
      }
    }));
  }

  test('an uncaught error shows "JS 에러" with its line, is still reported, and the page goes on', () =>
    withPage({}, async (t) => {
      await t.page.evaluate(() => document.querySelector('.login-title')
        .addEventListener('click', () => { throw new Error('boom'); }));
      await t.page.click('.login-title');
      await t.until(() => window.__fake.dialogs.length === 1);
      const [alert] = await t.dialogs();
      assert.match(alert.message, /^JS 에러: .*boom \(라인: \d+\)$/);
      await t.settle();
      assert.equal(t.pageErrors.length, 1, 'the hook returns false, so the browser reports it too');
      await t.loginAndList();
    }));
});

describe('login', { concurrency: CONCURRENCY }, () => {
  test('a successful login sends the fields unchanged, shows the app and loads the first folder', () =>
    withPage({}, async (t) => {
      await t.login({ server: 'sample.test', username: '  alice ', password: ' p w ' });
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 3);
      const calls = await t.calls();
      assert.deepEqual(calls.map((c) => c.command), ['connect', 'get_folders', 'get_mail_list']);
      assert.deepEqual(calls[0].args, { server: 'sample.test', username: '  alice ', password: ' p w ' });
      assert.equal(calls[1].args, undefined);
      assert.deepEqual(calls[2].args, { folder: 'INBOX', start: 0, count: 50 });
      assert.ok(await t.isHidden('loginScreen'));
      assert.equal(await t.isHidden('app'), false);
      assert.equal(await t.page.isEnabled('#loginBtn'), true);
      assert.equal(await t.text('#loginBtn'), '로그인');
      assert.deepEqual(await t.emptyState('#mailDetail'), ['📬', '메일을 선택하세요']);
      assert.ok(!t.consoleLines.some((l) => l.text.includes(' p w ')), 'the password never reaches the console');
    }));

  test('while connecting the button is disabled and relabelled and the old error is hidden', () =>
    withPage({ answers: { connect: { err: 'first' } } }, async (t) => {
      await t.login();
      await t.until(() => !document.getElementById('loginError').classList.contains('hidden'));
      await t.setAnswer('connect', { ok: true });
      await t.hold('connect');
      await t.page.press('#password', 'Enter');
      await t.until(() => document.getElementById('loginBtn').disabled);
      assert.equal(await t.text('#loginBtn'), '연결 중...');
      assert.ok(await t.isHidden('loginError'));
      await t.page.press('#password', 'Enter');
      await t.settle();
      assert.equal((await t.callsOf('connect')).length, 2, 'no second submit while connecting');
      await t.release('connect');
      await t.until(() => !document.getElementById('loginBtn').disabled);
      assert.equal(await t.text('#loginBtn'), '로그인');
      assert.ok(await t.isHidden('loginScreen'));
    }));

  test('a failed login shows the error text as text, never as markup', () =>
    withPage({ answers: { connect: { err: '<b id="x">인증 실패</b> & "q"' } } }, async (t) => {
      await t.login();
      await t.until(() => !document.getElementById('loginError').classList.contains('hidden'));
      assert.equal(await t.text('#loginError'), '로그인 실패: <b id="x">인증 실패</b> & "q"');
      assert.equal(await t.page.locator('#loginError *').count(), 0);
      assert.equal(await t.isHidden('loginScreen'), false);
      assert.ok(await t.isHidden('app'));
      assert.equal(await t.page.isEnabled('#loginBtn'), true);
      assert.equal(await t.text('#loginBtn'), '로그인');
      assert.deepEqual((await t.calls()).map((c) => c.command), ['connect']);
      assert.ok(t.consoleLines.some((l) => l.type === 'error' && l.text.startsWith('로그인 에러:')));
    }));

  for (const [username, password] of [['', 'pw'], ['alice', ''], ['', '']]) {
    test(`required fields: id "${username}" password "${password}" sends nothing`, () =>
      withPage({}, async (t) => {
        await t.page.fill('#username', username);
        await t.page.fill('#password', password);
        await t.page.click('#loginBtn');
        await t.settle();
        assert.deepEqual(await t.calls(), []);
        assert.equal(await t.text('#loginBtn'), '로그인');
        assert.equal(await t.isHidden('loginScreen'), false);
      }));
  }
});

describe('logout', { concurrency: CONCURRENCY }, () => {
  test('cancelling the confirmation sends nothing and changes nothing', () =>
    withPage({ confirms: [false] }, async (t) => {
      await t.loginAndList();
      await t.page.click('#logoutBtn');
      await t.settle();
      const [confirm] = await t.dialogs();
      assert.deepEqual([confirm.type, confirm.message], ['confirm', '로그아웃 하시겠습니까?']);
      assert.equal((await t.callsOf('logout')).length, 0);
      assert.equal(await t.isHidden('app'), false);
    }));

  test('a confirmed logout resets the state and keeps the server, the id and the typed texts', () =>
    withPage({}, async (t) => {
      await t.login({ server: 'sample.test', username: 'alice' });
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length > 0);
      await t.page.click('.folder-item[data-folder="Sent"]');
      await t.until(() => currentFolder === 'Sent' && document.querySelector('#mailList .empty-state'));
      await t.page.fill('#searchInput', 'kept search');
      await t.page.click('#composeBtn');
      await t.page.fill('#composeSubject', 'kept subject');
      await t.page.click('#cancelCompose');
      await t.page.click('#logoutBtn');
      await t.until(() => !document.getElementById('app').classList.contains('hidden') === false);
      assert.deepEqual((await t.callsOf('logout'))[0].args, undefined);
      assert.deepEqual(await t.state(), START_STATE);
      assert.equal(await t.isHidden('loginScreen'), false);
      assert.ok(await t.isHidden('loginError'));
      assert.equal(await t.page.inputValue('#server'), 'sample.test');
      assert.equal(await t.page.inputValue('#username'), 'alice');
      assert.equal(await t.page.inputValue('#password'), '');
      assert.equal(await t.page.inputValue('#searchInput'), 'kept search');
      assert.equal(await t.page.inputValue('#composeSubject'), 'kept subject');
      assert.deepEqual(await view(t), START_VIEW, 'the hidden lists and pane are back to their start');

      // The next login starts from INBOX again, even when the folder list fails.
      await t.setAnswer('get_folders', { err: 'x' });
      await t.page.fill('#password', 'pw2');
      await t.page.click('#loginBtn');
      await t.until(() => document.getElementById('loginScreen').classList.contains('hidden'));
      await t.page.click('#refreshBtn');
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 3);
      assert.deepEqual((await t.callsOf('get_mail_list')).at(-1).args, { folder: 'INBOX', start: 0, count: 50 });
    }));

  test('a failed logout alerts and keeps the user logged in', () =>
    withPage({ answers: { logout: { err: '연결되지 않음' } } }, async (t) => {
      await t.loginAndList();
      const before = await t.state();
      await t.page.click('#logoutBtn');
      await t.until(() => window.__fake.dialogs.length === 2);
      assert.equal((await t.dialogs())[1].message, '로그아웃 실패: 연결되지 않음');
      assert.equal(await t.isHidden('app'), false);
      assert.deepEqual(await t.state(), before);
      assert.ok(t.consoleLines.some((l) => l.type === 'error' && l.text.startsWith('로그아웃 실패:')));
    }));
});

describe('folder list', { concurrency: CONCURRENCY }, () => {
  const folderCases = [
    ['INBOX', '📥 받은편지함'],
    ['Inbox', '📥 받은편지함'],
    ['INBOX/Work', '📁 INBOX/Work'],
    ['INBOX.Sent', '📤 보낸편지함'],
    ['Sent', '📤 보낸편지함'],
    ['보낸편지함', '📤 보낸편지함'],
    ['Sent Items', '📤 보낸편지함'],
    ['Sent Drafts', '📤 보낸편지함'],
    ['Drafts', '📝 임시보관함'],
    ['임시보관함', '📝 임시보관함'],
    ['Deleted Items', '🗑️ 휴지통'],
    ['휴지통', '🗑️ 휴지통'],
    ['Junk E-mail', '⚠️ 스팸'],
    ['스팸', '⚠️ 스팸'],
    ['Archive', '📁 Archive'],
    ['A & "B" <c> \'d\'', '📁 A & "B" <c> \'d\''],
  ];

  test('types, icons, display names, badges and order are as received', () =>
    withPage({
      answers: {
        get_folders: { ok: folderCases.map(([name], i) => ({ name, path: name, unread_count: i === 1 ? 3 : 0, total_count: 5 })) },
      },
    }, async (t) => {
      await t.login();
      await t.until(() => document.querySelectorAll('.folder-item').length > 0);
      const rows = await t.page.$$eval('.folder-item', (rs) => rs.map((r) => ({
        folder: r.dataset.folder,
        name: r.querySelector('.folder-name').textContent,
        badge: r.querySelector('.folder-count')?.textContent ?? null,
        children: r.children.length,
      })));
      assert.deepEqual(rows.map((r) => r.folder), folderCases.map(([n]) => n));
      assert.deepEqual(rows.map((r) => r.name), folderCases.map(([, shown]) => shown));
      assert.deepEqual(rows.map((r) => r.badge), folderCases.map((_, i) => (i === 1 ? '3' : null)));
      assert.equal(await t.page.locator('.folder-name *').count(), 0, 'names are never markup');
    }));

  test('the first folder is active after login; a click selects exactly that name', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      const activeRows = () => t.page.$$eval('.folder-item.active', (rs) => rs.map((r) => r.dataset.folder));
      assert.deepEqual(await activeRows(), ['INBOX']);
      await t.openMail(12);
      const odd = 'Work & "Play" <x>';
      await t.page.click('.folder-item:nth-child(6)');
      await t.until(() => document.querySelector('#mailList .empty-state') !== null);
      assert.deepEqual(await activeRows(), [odd]);
      assert.deepEqual((await t.callsOf('get_mail_list')).at(-1).args, { folder: odd, start: 0, count: 50 });
      assert.deepEqual(await t.emptyState('#mailDetail'), ['📬', '메일을 선택하세요']);
      assert.deepEqual(await t.emptyState('#mailList'), ['📭', '메일이 없습니다']);
      assert.equal((await t.state()).currentMail, null);
    }));

  test('clicking the selected folder reloads its list and clears the reading pane', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      await t.page.click('.folder-item.active');
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 2
        && document.querySelector('#mailDetail .empty-state') !== null);
      assert.equal(await t.page.locator('#mailList .mail-item').count(), 3);
    }));

  test('a folder change empties the reading pane before the new list is in', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      await t.hold('get_mail_list');
      await t.page.click('.folder-item[data-folder="Sent"]');
      await t.until(() => window.__fake.held.length === 1);
      assert.deepEqual(await t.emptyState('#mailDetail'), ['📬', '메일을 선택하세요']);
      assert.equal(await t.page.locator('#mailDetail .action-btn').count(), 0, 'no buttons of the last message');
      await t.release('get_mail_list');
      await t.until(() => document.querySelector('#mailList .empty-state-text')?.textContent === '메일이 없습니다');
      assert.deepEqual(await t.emptyState('#mailDetail'), ['📬', '메일을 선택하세요']);
    }));

  test('a failed folder load keeps the spinner and selects nothing; refresh uses INBOX', () =>
    withPage({ answers: { get_folders: { err: '폴더 목록 실패' } } }, async (t) => {
      await t.login();
      await t.until(() => document.getElementById('loginScreen').classList.contains('hidden'));
      await t.settle();
      assert.ok(await t.page.locator('#folderList > .loading > .spinner').count() === 1);
      assert.equal((await t.callsOf('get_mail_list')).length, 0);
      assert.deepEqual(await t.emptyState('#mailList'), ['📭', '폴더를 선택하세요']);
      assert.ok(t.consoleLines.some((l) => l.type === 'error' && l.text.startsWith('폴더 로드 실패:')));
      await t.page.click('#refreshBtn');
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 3);
      assert.equal((await t.callsOf('get_mail_list'))[0].args.folder, 'INBOX');
    }));
});

describe('message list', { concurrency: CONCURRENCY }, () => {
  test('rows: unread mark, escaped sender and subject, "(제목 없음)", data-uid', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      const rows = await t.page.$$eval('#mailList .mail-item', (rs) => rs.map((r) => ({
        cls: r.className,
        uid: r.dataset.uid,
        from: r.querySelector('.mail-from > span:not(.mail-date)').textContent,
        subject: r.querySelector('.mail-subject').textContent,
      })));
      assert.deepEqual(rows, [
        { cls: 'mail-item unread', uid: '12', from: 'alice@example.test', subject: '<b>Hello</b> & bye' },
        { cls: 'mail-item', uid: '11', from: INBOX[1].from, subject: '(제목 없음)' },
        { cls: 'mail-item', uid: '10', from: 'bob@example.test', subject: 'Plain' },
      ]);
      assert.equal(await t.page.locator('#mailList img, #mailList b').count(), 0);
      assert.ok(!(await t.calls()).includes(1), 'no handler from a sender ran');
    }));

  // The clock is 2026-03-15 19:00 in Seoul (10:00 UTC).
  const dateCases = [
    ['earlier today', '2026-03-15T01:30:00Z', '오전 10:30'],
    ['today locally, yesterday in UTC', '2026-03-14T15:30:00Z', '오전 12:30'],
    ['today in UTC, tomorrow locally', '2026-03-15T15:30:00Z', '3월 16일'],
    ['yesterday locally', '2026-03-14T14:59:00Z', '3월 14일'],
    ['same day a year earlier', '2025-03-15T05:00:00Z', '3월 15일'],
    ['no date', null, ''],
  ];
  test('list dates: time of day for today, month and day otherwise, in local time', () =>
    withPage({
      answers: { get_mail_list: { ok: dateCases.map(([, date], i) => header(100 + i, { date })) } },
    }, async (t) => {
      await t.loginAndList();
      const shown = await t.page.$$eval('#mailList .mail-date', (ds) => ds.map((d) => d.textContent));
      assert.deepEqual(shown, dateCases.map(([, , want]) => want), dateCases.map(([n]) => n).join(' | '));
    }));

  test('list states: loading, empty, error (escaped)', () =>
    withPage({}, async (t) => {
      await t.hold('get_mail_list');
      await t.login();
      await t.until(() => document.querySelector('#mailList > .loading > .spinner') !== null);
      await t.hold('get_mail_list', false);
      await t.release('get_mail_list');
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 3);

      await t.setAnswer('get_mail_list', { ok: [] });
      await t.page.click('#refreshBtn');
      await t.until(() => document.querySelector('#mailList .empty-state') !== null);
      assert.equal(await t.text('#mailList .empty-state-icon'), '📭');
      assert.equal(await t.text('#mailList .empty-state-text'), '메일이 없습니다');

      await t.setAnswer('get_mail_list', { err: '<i>연결되지 않음</i>' });
      await t.page.click('#refreshBtn');
      await t.until(() => document.querySelector('#mailList .empty-state-icon')?.textContent === '❌');
      assert.equal(await t.text('#mailList .empty-state-text'), '메일 로드 실패: <i>연결되지 않음</i>');
      assert.equal(await t.page.locator('#mailList i').count(), 0);
      assert.deepEqual((await t.state()).mails, [], 'a failed load keeps the previous list');
    }));

  test('search: Enter only, trimmed query, narrowing in list order, twice from the folder\'s rows, and reset', () =>
    withPage({
      answers: { search_mail: { by: 'query', cases: { foo: { ok: [10, 12, 999] }, bar: { ok: [12, 11] } }, otherwise: { ok: [] } } },
    }, async (t) => {
      await t.loginAndList();
      const uids = () => t.page.$$eval('#mailList .mail-item', (rs) => rs.map((r) => Number(r.dataset.uid)));
      await t.page.fill('#searchInput', '  foo  ');
      await t.settle();
      assert.equal((await t.callsOf('search_mail')).length, 0, 'typing alone searches nothing');
      await t.page.press('#searchInput', 'Enter');
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 2);
      assert.deepEqual((await t.callsOf('search_mail'))[0].args, { folder: 'INBOX', query: 'foo' });
      assert.deepEqual(await uids(), [12, 10], 'list order, not answer order');
      assert.equal(await t.page.inputValue('#searchInput'), '  foo  ');

      await t.page.fill('#searchInput', 'bar');
      await t.page.press('#searchInput', 'Enter');
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'search_mail').length === 2);
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 2
        && document.querySelector('#mailList .mail-item[data-uid="11"]') !== null);
      assert.deepEqual(await uids(), [12, 11], 'a second search filters the folder\'s rows, not what the first left');

      await t.page.fill('#searchInput', '   ');
      await t.page.press('#searchInput', 'Enter');
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 3);
      assert.equal((await t.callsOf('search_mail')).length, 2, 'blank search reloads instead');
      assert.equal((await t.callsOf('get_mail_list')).length, 2);

      await t.page.fill('#searchInput', 'none');
      await t.page.press('#searchInput', 'Enter');
      await t.until(() => document.querySelector('#mailList .empty-state-text')?.textContent === '메일이 없습니다');
    }));

  test('a failed search changes nothing; a search after a failed load filters the old list', () =>
    withPage({ answers: { search_mail: { err: '검색 오류' } } }, async (t) => {
      await t.loginAndList();
      await t.page.fill('#searchInput', 'x');
      await t.page.press('#searchInput', 'Enter');
      await t.until(() => window.__fake.calls.some((c) => c.command === 'search_mail'));
      await t.settle();
      assert.equal(await t.page.locator('#mailList .mail-item').count(), 3);
      assert.ok(t.consoleLines.some((l) => l.type === 'error' && l.text.startsWith('검색 실패:')));

      await t.setAnswer('get_mail_list', { err: '연결되지 않음' });
      await t.page.click('#refreshBtn');
      await t.until(() => document.querySelector('#mailList .empty-state-icon')?.textContent === '❌');
      await t.setAnswer('search_mail', { ok: [11] });
      await t.page.press('#searchInput', 'Enter');
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 1);
      assert.equal(await t.page.getAttribute('#mailList .mail-item', 'data-uid'), '11');
    }));

  test('refresh keeps the open message, its active row, the pane and the search text', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.openMail(11);
      await t.page.fill('#searchInput', 'kept');
      await t.page.click('#refreshBtn');
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 2
        && document.querySelectorAll('#mailList .mail-item').length === 3);
      assert.deepEqual(await t.page.$$eval('.mail-item.active', (rs) => rs.map((r) => r.dataset.uid)), ['11']);
      assert.equal((await t.state()).currentMail.uid, 11);
      assert.ok(await t.page.locator('#mailDetail iframe').count() === 1);
      assert.equal(await t.page.inputValue('#searchInput'), 'kept');
    }));
});

describe('reading pane', { concurrency: CONCURRENCY }, () => {
  test('opening a message: get_mail, row active and read, escaped header, text body, badge unchanged', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      assert.deepEqual((await t.callsOf('get_mail'))[0].args, { folder: 'INBOX', uid: 12 });
      assert.equal(await t.page.getAttribute('.mail-item[data-uid="12"]', 'class'), 'mail-item active');
      assert.equal((await t.state()).mails[0].is_read, true);
      const pane = await t.page.evaluate(() => ({
        subject: document.querySelector('.mail-detail-subject').textContent,
        from: document.querySelector('.mail-detail-from').textContent,
        bold: document.querySelector('.mail-detail-from strong').textContent,
        date: document.querySelector('.mail-detail-date').textContent,
        actions: [...document.querySelectorAll('.mail-actions .action-btn')].map((b) => [b.className, b.textContent]),
        body: document.querySelector('.mail-body > .mail-body-content').textContent,
        elementsInBody: document.querySelectorAll('.mail-body-content *').length,
        whiteSpace: getComputedStyle(document.querySelector('.mail-body-content')).whiteSpace,
        leak: window.__leak,
      }));
      assert.deepEqual(pane, {
        subject: '<b>Hello</b> & bye',
        from: '보낸 사람: alice@example.test',
        bold: '보낸 사람:',
        date: '2026년 3월 15일 오전 10:30',
        actions: [['action-btn', '↩️ 답장'], ['action-btn', '↪️ 전달'], ['action-btn danger', '🗑️ 삭제']],
        body: DETAILS[12].body_text,
        elementsInBody: 0,
        whiteSpace: 'pre-wrap',
        leak: undefined,
      });
      assert.equal(await t.text('.folder-item[data-folder="INBOX"] .folder-count'), '3');
      assert.deepEqual((await t.calls()).map((c) => c.command),
        ['connect', 'get_folders', 'get_mail_list', 'get_mail'], 'no other call marks it read');
    }));

  const bodyCases = [
    ['html wins over text', { body_html: '<p>hi</p>', body_text: 'text' }, 'frame'],
    ['empty html falls back to text', { body_html: '', body_text: 'a\n  b' }, 'a\n  b'],
    ['nothing at all', { body_html: null, body_text: null }, '(내용 없음)'],
    ['empty texts', { body_html: '', body_text: '' }, '(내용 없음)'],
  ];
  for (const [name, fields, want] of bodyCases) {
    test(`body: ${name}`, () => withPage({
      answers: { get_mail: { ok: detail(12, { subject: '', date: null, ...fields }) } },
    }, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      const frames = await t.page.locator('.mail-body-content > iframe').count();
      if (want === 'frame') assert.equal(frames, 1);
      else {
        assert.equal(frames, 0);
        assert.equal(await t.text('.mail-body-content'), want);
      }
      assert.equal(await t.text('.mail-detail-subject'), '(제목 없음)');
      assert.equal(await t.text('.mail-detail-date'), '');
    }));
  }

  test('an HTML body runs nothing, reaches nothing and stays out of the page', () => {
    const hostile = [
      '<p id="inside">hello</p>',
      '<script>fetch("ping?script"); parent.__BRIDGE__.core.invoke("delete_mail", {folder: "INBOX", uid: 666}); top.document.title = "pwned";</script>',
      '<img src="x:" onerror="fetch(\'ping?onerror\'); parent.__BRIDGE__.core.invoke(\'logout\')">',
      '<form action="ping" method="get"><input name="form" value="1"></form><script>document.forms[0].submit()</script>',
      '<a id="top" href="ping?link" target="_top">top</a><script>document.getElementById("top").click()</script>',
      '<script>window.open("ping?popup")</script>',
    ].join('\n');
    return withPage({ answers: { get_mail: { ok: detail(12, { body_html: hostile }) } } }, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      await t.page.waitForFunction(() => {
        const f = document.querySelector('.mail-body-content iframe');
        return f && f.contentWindow && f.contentWindow.length === 0;
      });
      await t.settle();
      const frame = await t.page.evaluate(() => {
        const f = document.querySelector('.mail-body-content > iframe');
        return {
          sandboxAttr: f.getAttribute('sandbox'),
          tokens: f.sandbox.length,
          srcdocIsInertBody: f.srcdoc === inertMailHtml(currentMail.body_html),
          src: f.getAttribute('src'),
          documentReachable: f.contentDocument !== null,
          outside: document.querySelectorAll('#inside, #top, form:not(#loginForm)').length,
        };
      });
      assert.deepEqual(frame, { sandboxAttr: '', tokens: 0, srcdocIsInertBody: true, src: null, documentReachable: false, outside: 0 });
      const inside = t.page.frames().find((f) => f !== t.page.mainFrame());
      assert.equal(await inside.locator('#inside').textContent(), 'hello', 'the body is shown in its frame');
      await t.settle();
      assert.deepEqual(t.requests().filter((r) => r.startsWith('ping')), [], 'no script, handler, form or link ran');
      assert.deepEqual((await t.calls()).map((c) => c.command), ['connect', 'get_folders', 'get_mail_list', 'get_mail']);
      assert.equal(await t.page.title(), 'Velmorind Mail');
      assert.ok(t.page.url().endsWith('/index.html'));

      // The probe itself works: the same document in a frame without the sandbox does all of it.
      await t.page.evaluate((html) => {
        const f = document.createElement('iframe');
        f.srcdoc = html;
        document.body.appendChild(f);
      }, '<script>fetch("ping?control"); parent.__BRIDGE__.core.invoke("get_folders")</script>');
      await t.until(() => window.__fake.calls.length === 5);
      assert.equal((await t.calls())[4].command, 'get_folders');
    });
  });

  // What the frame's document keeps of a mail: text, look and structure; never an address that
  // a click, middle click or Enter could make WebKit look up or connect to.
  test('links and network hints of an HTML body are made inert before the frame gets it', () => {
    const body = [
      '<!DOCTYPE html><html><head><base href="http://base.example/" target="_blank">',
      '<link rel="preconnect" href="http://pre.example"><link rel="dns-prefetch" href="//dns.example">',
      '<meta http-equiv="refresh" content="0;url=http://refresh.example"><meta name="referrer" content="unsafe-url">',
      '<meta charset="utf-8"><style>p{margin:0}</style></head><body>',
      '<p id="keep" style="color:red">안녕 <b>굵게</b></p>',
      '<a id="blank" href="http://blank.example/x" target="_blank" rel="noopener" ping="http://ping.example">열기</a>',
      '<a id="titled" href="https://t.example" title="제목">t</a><a id="local" href="#keep">local</a>',
      '<img usemap="#m" src="x:"><map name="m"><area id="area" href="http://area.example" target="_blank" shape="rect" coords="0,0,9,9"></map>',
      '<svg><a id="svg" href="http://svg.example"><text>s</text></a></svg>',
      '<form id="form" action="http://form.example" target="_blank"><button formaction="http://fa.example" formtarget="_blank">b</button></form>',
      '<iframe src="http://frame.example"></iframe><object data="http://obj.example"></object>',
      '</body></html>',
    ].join('');
    return withPage({ answers: { get_mail: { ok: detail(12, { body_html: body }) } } }, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      const got = await t.page.evaluate(() => {
        const srcdoc = document.querySelector('.mail-body-content > iframe').srcdoc;
        const doc = new DOMParser().parseFromString(srcdoc, 'text/html');
        const attrs = (sel) => { const e = doc.querySelector(sel); return e ? [...e.attributes].map((a) => a.name + '=' + a.value).sort() : null; };
        return {
          doctype: srcdoc.startsWith('<!DOCTYPE html>'),
          addresses: [...srcdoc.matchAll(/[a-z]+\.example/g)].map((m) => m[0]).sort(),
          gone: doc.querySelectorAll('base, link, meta[http-equiv], meta[name=referrer], iframe, object, [href], [target], [ping], [action], [formaction], [formtarget]').length,
          keep: doc.querySelector('#keep').outerHTML,
          blank: attrs('#blank'), titled: attrs('#titled'), local: attrs('#local'), area: attrs('#area'),
          svgHref: doc.querySelector('#svg').getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? doc.querySelector('#svg').getAttribute('href'),
          charset: doc.querySelectorAll('meta[charset]').length,
        };
      });
      assert.deepEqual(got, {
        doctype: true,
        // Only as tooltips, which nothing loads.
        addresses: ['area.example', 'blank.example', 'svg.example'],
        gone: 0,
        keep: '<p id="keep" style="color:red">안녕 <b>굵게</b></p>',
        blank: ['class=mail-link', 'id=blank', 'rel=noopener', 'title=http://blank.example/x'],
        titled: ['class=mail-link', 'id=titled', 'title=제목'],
        local: ['class=mail-link', 'id=local'],
        area: ['class=mail-link', 'coords=0,0,9,9', 'id=area', 'shape=rect', 'title=http://area.example'],
        svgHref: null,
        charset: 0, // no <meta> at all: none is on the allow-list
      });
      const inside = t.page.frames().find((f) => f !== t.page.mainFrame());
      assert.equal(await inside.locator('#keep').textContent(), '안녕 굵게');
    });
  });

  // Every shape that has carried a live address past a clean-up: each one, cleaned by the page
  // and parsed by its frame, holds none. The frame's document is read through the DevTools
  // protocol, which also sees template contents and shadow roots, closed ones included. The
  // control shows that each shape is live when a clean-up passes it on as it was parsed.
  const CLEAN_UP_SHAPES = [
    ['link', '<a href="http://a.example/x">a</a>'],
    ['link with target and ping', '<a href="http://t.example" target="_blank" ping="http://p.example">t</a>'],
    ['image map', '<img usemap="#m" src="x:"><map name="m"><area href="http://area.example" shape="rect" coords="0,0,9,9"></map>'],
    ['base', '<base href="http://base.example/" target="_blank"><p>b</p>'],
    ['network hints', '<link rel="preconnect" href="http://pre.example"><link rel="dns-prefetch" href="//dns.example">'],
    ['refresh', '<meta http-equiv="refresh" content="0;url=http://refresh.example">'],
    ['SVG links', '<svg><a href="http://svg.example"><text>s</text></a><a xlink:href="http://xlink.example"><text>x</text></a></svg>'],
    ['form', '<form action="http://form.example"><button formaction="http://fa.example">b</button></form>'],
    ['nested frames', '<iframe src="http://frame.example"></iframe><iframe srcdoc="&lt;a href=http://srcdoc.example&gt;s&lt;/a&gt;"></iframe>'
      + '<object data="http://obj.example"></object><embed src="http://embed.example">'],
    ['open declarative shadow root', '<div><template shadowrootmode="open"><a href="http://shadow.example">s</a>'
      + '<link rel="preconnect" href="http://shadow-pre.example"><meta http-equiv="refresh" content="0;url=http://shadow-refresh.example">'
      + '<iframe src="http://shadow-frame.example"></iframe><form action="http://shadow-form.example"></form></template></div>'],
    ['closed declarative shadow root', '<div><template shadowrootmode="closed"><a href="http://closed.example">c</a></template></div>'],
    ['MathML href', '<math href="http://math.example"><mtext href="http://mtext.example">m</mtext></math>'],
    ['SVG animation of the address', '<svg><a><set attributeName="href" to="http://set.example"/><text>s</text></a>'
      + '<a><animate attributeName="xlink:href" values="http://animate.example"/><text>a</text></a></svg>'],
    ['parse, serialise, parse', '<form><math><mtext></form><form><mglyph><style></math><a href="http://mxss.example">m</a>'],
  ];
  const ADDRESS_ATTRIBUTES = new Set(['href', 'xlink:href', 'action', 'formaction', 'ping', 'srcdoc']);
  const ADDRESS_ELEMENTS = new Set(['base', 'link', 'meta', 'iframe', 'frame', 'frameset', 'object', 'embed', 'portal',
    'template', 'set', 'animate', 'animatecolor', 'animatemotion', 'animatetransform']);

  function liveAddresses(node, found = []) {
    if (node.nodeType === 1) {
      if (ADDRESS_ELEMENTS.has(node.localName)) found.push(`<${node.localName}>`);
      const attributes = node.attributes || [];
      for (let i = 0; i < attributes.length; i += 2) {
        if (ADDRESS_ATTRIBUTES.has(attributes[i].toLowerCase())) found.push(`${node.localName}[${attributes[i]}]`);
      }
    }
    // The browser's own shadow roots (form controls and the like) are not the mail's.
    for (const root of (node.shadowRoots || []).filter((r) => r.shadowRootType !== 'user-agent')) {
      found.push(`shadow root (${root.shadowRootType})`);
      liveAddresses(root, found);
    }
    for (const inner of [node.templateContent, node.contentDocument]) if (inner) liveAddresses(inner, found);
    for (const child of node.children || []) liveAddresses(child, found);
    return found;
  }

  async function frameAddresses(t, selector) {
    const frame = await (await t.page.$(selector)).contentFrame();
    await frame.waitForLoadState('load');
    const cdp = await t.context.newCDPSession(frame);
    try {
      const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
      return liveAddresses(root);
    } finally {
      await cdp.detach();
    }
  }

  test('no shape of mail HTML keeps a live address in the frame, and the clean-up is stable', (tc) => {
    const cases = {};
    const rows = CLEAN_UP_SHAPES.map(([, html], i) => {
      cases[i + 1] = { ok: detail(i + 1, { body_html: html }) };
      return header(i + 1);
    });
    return withPage({
      answers: { get_mail_list: { ok: rows }, get_mail: { by: 'uid', cases, otherwise: { err: '메일 없음' } } },
    }, async (t) => {
      await t.loginAndList();
      for (const [i, [name, html]] of CLEAN_UP_SHAPES.entries()) {
        await tc.test(name, async () => {
          await t.page.evaluate((raw) => {
            document.getElementById('control')?.remove();
            const f = document.createElement('iframe');
            f.id = 'control';
            f.setAttribute('sandbox', '');
            f.srcdoc = new DOMParser().parseFromString(raw, 'text/html').documentElement.outerHTML;
            document.body.appendChild(f);
          }, html);
          assert.notDeepEqual(await frameAddresses(t, '#control'), [], 'the control sees the live address');

          await t.openMail(i + 1);
          assert.deepEqual(await frameAddresses(t, '.mail-body-content > iframe'), []);
          assert.equal(await t.page.evaluate(() => {
            const out = document.querySelector('.mail-body-content > iframe').srcdoc;
            return inertMailHtml(out) === out;
          }), true, 'cleaning the output again changes nothing');
        });
      }
    });
  });

  test('a failed get_mail changes nothing and keeps the open message', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.openMail(11);
      await t.setAnswer('get_mail', { err: '메일 없음' });
      await t.page.click('.mail-item[data-uid="10"]');
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail').length === 2);
      await t.settle();
      assert.equal((await t.state()).currentMail.uid, 11);
      assert.equal(await t.page.getAttribute('.mail-item[data-uid="10"]', 'class'), 'mail-item');
      assert.deepEqual(await t.page.$$eval('.mail-item.active', (rs) => rs.map((r) => r.dataset.uid)), ['11']);
      assert.ok(t.consoleLines.some((l) => l.type === 'error' && l.text.startsWith('메일 로드 실패:')));
    }));

  const composeCases = [
    { name: 'reply', uid: 12, button: '↩️ 답장',
      want: { to: 'alice@example.test', cc: '', subject: 'Re: <b>Hello</b> & bye',
        body: `\n\n---\n${DETAILS[12].body_text}` } },
    { name: 'reply to "Re:" with no body text', uid: 10, button: '↩️ 답장',
      want: { to: 'bob@example.test', cc: '', subject: 'Re: Re: Plain', body: '\n\n---\n' } },
    { name: 'forward', uid: 12, button: '↪️ 전달',
      want: { to: '', cc: '', subject: 'Fwd: <b>Hello</b> & bye',
        body: `\n\n--- Forwarded message ---\nFrom: alice@example.test\nSubject: <b>Hello</b> & bye\n\n${DETAILS[12].body_text}` } },
    { name: 'forward with empty subject', uid: 11, button: '↪️ 전달',
      want: { to: '', cc: '', subject: 'Fwd: ',
        body: `\n\n--- Forwarded message ---\nFrom: ${DETAILS[11].from}\nSubject: \n\nplain 11` } },
  ];
  for (const c of composeCases) {
    test(`${c.name} fills the dialog and opens it`, () => withPage({}, async (t) => {
      await t.loginAndList();
      await t.page.click('#composeBtn');
      await t.page.fill('#composeTo', 'old@example.test');
      await t.page.fill('#composeCc', 'oldcc@example.test');
      await t.page.click('#closeCompose');
      await t.openMail(c.uid);
      await t.page.click(`.action-btn:text-is("${c.button}")`);
      assert.equal(await t.isHidden('composeModal'), false);
      assert.equal(await t.text('.modal-title'), '새 메일 작성');
      const fields = await t.page.evaluate(() => ({
        to: composeTo.value, cc: composeCc.value, subject: composeSubject.value, body: composeBody.value,
      }));
      assert.deepEqual(fields, c.want);
    }));
  }
});

describe('delete', { concurrency: CONCURRENCY }, () => {
  test('declining the confirmation sends nothing', () =>
    withPage({ confirms: [false] }, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      await t.page.click('.action-btn.danger');
      await t.settle();
      const dialogs = await t.dialogs();
      assert.deepEqual(dialogs.map((d) => [d.type, d.message]), [['confirm', '이 메일을 삭제하시겠습니까?']]);
      assert.equal((await t.callsOf('delete_mail')).length, 0);
      assert.equal((await t.state()).currentMail.uid, 12);
    }));

  test('a failed delete alerts and leaves the message open and selected', () =>
    withPage({ answers: { delete_mail: { err: '메일 삭제 실패' } } }, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      await t.page.click('.action-btn.danger');
      await t.until(() => window.__fake.dialogs.length === 2);
      assert.equal((await t.dialogs())[1].message, '삭제 실패: 메일 삭제 실패');
      assert.equal((await t.state()).currentMail.uid, 12);
      assert.equal(await t.page.getAttribute('.mail-item[data-uid="12"]', 'class'), 'mail-item active');
      assert.equal(await t.text('.mail-detail-subject'), '<b>Hello</b> & bye');
      assert.equal((await t.callsOf('get_mail_list')).length, 1);
    }));

  test('a successful delete reloads the full list, ending a search, and clears the pane', () =>
    withPage({ answers: { search_mail: { ok: [12] } } }, async (t) => {
      await t.loginAndList();
      await t.page.fill('#searchInput', 'hello');
      await t.page.press('#searchInput', 'Enter');
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 1);
      await t.openMail(12);
      await t.page.click('.action-btn.danger');
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 2
        && document.querySelectorAll('#mailList .mail-item').length === 3
        && document.querySelector('#mailDetail .empty-state') !== null);
      assert.deepEqual((await t.callsOf('delete_mail'))[0].args, { folder: 'INBOX', uid: 12 });
      assert.deepEqual(await t.emptyState('#mailDetail'), ['📬', '메일을 선택하세요']);
      assert.equal((await t.state()).currentMail, null);
    }));

  test('a delete answered after a folder switch leaves the new folder alone', () =>
    withPage({
      answers: {
        get_mail_list: { by: 'folder', cases: { INBOX: { ok: INBOX }, Sent: { ok: [header(12, { subject: 'other 12' })] } }, otherwise: { ok: [] } },
        get_mail: { by: 'folder', cases: { Sent: { ok: detail(12, { subject: 'other 12', folder: 'Sent' }) } }, otherwise: { ok: DETAILS[12] } },
      },
    }, async (t) => {
      await t.loginAndList();
      await t.openMail(12);
      await t.hold('delete_mail');
      await t.page.click('.action-btn.danger');
      await t.until(() => window.__fake.calls.some((c) => c.command === 'delete_mail'));
      await t.page.click('.folder-item[data-folder="Sent"]');
      await t.settle();
      assert.equal((await t.callsOf('get_mail_list')).length, 1, 'the Sent list waits for the delete');
      await t.release('delete_mail');
      await t.until(() => document.querySelector('#mailList .mail-subject')?.textContent === 'other 12');
      await t.openMail(12);
      await t.settle();
      assert.deepEqual((await t.callsOf('delete_mail'))[0].args, { folder: 'INBOX', uid: 12 });
      assert.equal((await t.callsOf('get_mail_list')).length, 2, 'the Sent list is not reloaded');
      assert.equal(await t.text('.mail-detail-subject'), 'other 12', 'the message opened in Sent stays open');
      assert.equal((await t.state()).currentFolder, 'Sent');
    }));
});

// The fake holds answers back and lets them go in the order that hurts: after a logout, a login
// or a folder change. A late answer changes nothing and says so on the debug console.
describe('late answers', { concurrency: CONCURRENCY }, () => {
  const droppedLines = (t, command) => t.consoleLines.filter((l) => l.type === 'debug'
    && l.text.startsWith('지난 요청의 응답 무시:') && l.text.includes(command));
  // Texts of the first account's folders, rows and open message.
  const FIRST_ACCOUNT = ['alice@example.test', 'Hello', 'bob@example.test', 'Plain', 'Work', 'line one', 'sender'];
  const shownOfFirst = (t) => t.page.evaluate((words) => {
    const text = document.getElementById('app').textContent;
    return words.filter((w) => text.includes(w));
  }, FIRST_ACCOUNT);

  const SECOND_FOLDERS = [{ name: 'INBOX', path: 'INBOX', unread_count: 1, total_count: 1 },
    { name: 'Projects', path: 'Projects', unread_count: 0, total_count: 0 }];
  const SECOND_INBOX = [header(12, { subject: 'second 12', from: 'carol@sample.test', is_read: false })];

  for (const folders of [{ ok: SECOND_FOLDERS }, { err: '폴더 목록 조회 실패' }]) {
    test(`switching accounts shows nothing of the first (get_folders ${'ok' in folders ? 'answers' : 'fails'})`, () =>
      withPage({}, async (t) => {
        await t.loginAndList();
        await t.openMail(12);
        await t.page.click('#logoutBtn');
        await t.until(() => !document.getElementById('loginScreen').classList.contains('hidden'));
        assert.deepEqual(await view(t), START_VIEW, 'the hidden layer is emptied at logout');
        assert.deepEqual(await shownOfFirst(t), []);

        await t.setAnswer('get_folders', folders);
        await t.setAnswer('get_mail_list', { ok: SECOND_INBOX });
        await t.hold('get_folders');
        await t.login({ server: 'sample.test', username: 'carol' });
        await t.until(() => !document.getElementById('app').classList.contains('hidden')
          && window.__fake.calls.filter((c) => c.command === 'get_folders').length === 2);
        assert.deepEqual(await view(t), START_VIEW, 'connected, folders not in yet');
        assert.deepEqual(await t.state(), START_STATE);
        assert.deepEqual(await shownOfFirst(t), []);

        await t.release('get_folders');
        if ('ok' in folders) {
          await t.until(() => document.querySelector('#mailList .mail-subject')?.textContent === 'second 12');
          assert.deepEqual(await t.page.$$eval('.folder-item', (rs) => rs.map((r) => r.dataset.folder)), ['INBOX', 'Projects']);
          assert.deepEqual(await t.emptyState('#mailDetail'), ['📬', '메일을 선택하세요']);
        } else {
          await t.until(() => window.__fake.dialogs.length === 1 && !document.getElementById('loginBtn').disabled);
          await t.settle();
          assert.deepEqual(await view(t), START_VIEW, 'a failed folder load leaves the start view');
          assert.equal((await t.callsOf('get_mail_list')).length, 1);
        }
        assert.deepEqual(await shownOfFirst(t), []);
      }));
  }

  for (const inbox of [{ ok: INBOX }, { err: '연결되지 않음' }]) {
    test(`the first folder's list ${'ok' in inbox ? 'answered' : 'failing'} after the click on another is dropped`, () =>
      withPage({
        answers: {
          get_mail_list: { by: 'folder', cases: { INBOX: inbox, Sent: { ok: [header(5, { subject: 'sent 5' })] } }, otherwise: { ok: [] } },
        },
      }, async (t) => {
        await t.hold('get_mail_list');
        await t.login();
        await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 1);
        await t.page.click('.folder-item[data-folder="Sent"]');
        await t.settle();
        assert.equal((await t.callsOf('get_mail_list')).length, 1, 'Sent waits for the first list');
        assert.equal(await t.release('get_mail_list'), true);
        await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 2);
        await t.settle();
        assert.equal(await t.page.locator('#mailList > .loading > .spinner').count(), 1, 'still loading Sent');
        assert.deepEqual((await t.state()).mails, []);
        assert.equal(droppedLines(t, 'get_mail_list').length, 1);

        await t.release('get_mail_list');
        await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 1);
        assert.deepEqual(await t.page.$$eval('.folder-item.active', (rs) => rs.map((r) => r.dataset.folder)), ['Sent']);
        await t.page.click('.mail-item[data-uid="5"]');
        await t.until(() => window.__fake.calls.some((c) => c.command === 'get_mail'));
        assert.deepEqual((await t.callsOf('get_mail'))[0].args, { folder: 'Sent', uid: 5 });
      }));
  }

  const mailCases = [
    { to: 'Sent', answer: { ok: DETAILS[12] } },
    { to: 'Sent', answer: { err: '메일 없음' } },
    { to: 'INBOX', answer: { ok: DETAILS[12] } },
  ];
  for (const c of mailCases) {
    test(`get_mail ${'ok' in c.answer ? 'answered' : 'failing'} after choosing ${c.to} opens and marks nothing`, () =>
      withPage({
        answers: {
          get_mail_list: { by: 'folder', cases: { INBOX: { ok: INBOX }, Sent: { ok: [header(12, { subject: 'other 12', is_read: false })] } }, otherwise: { ok: [] } },
          get_mail: c.answer,
        },
      }, async (t) => {
        await t.loginAndList();
        await t.hold('get_mail');
        await t.page.click('.mail-item[data-uid="12"]');
        await t.until(() => window.__fake.calls.some((call) => call.command === 'get_mail'));
        await t.page.click(`.folder-item[data-folder="${c.to}"]`);
        await t.settle();
        assert.equal((await t.callsOf('get_mail_list')).length, 1, 'the list waits for the message');
        await t.release('get_mail');
        await t.until(() => window.__fake.calls.filter((call) => call.command === 'get_mail_list').length === 2
          && document.querySelector('#mailList .mail-item') !== null
          && document.querySelector('#mailDetail .empty-state') !== null);
        await t.settle();
        assert.equal(await t.page.getAttribute('.mail-item[data-uid="12"]', 'class'), 'mail-item unread');
        const state = await t.state();
        assert.equal(state.currentMail, null);
        assert.equal(state.mails.find((m) => m.uid === 12).is_read, false);
        assert.deepEqual(await t.emptyState('#mailDetail'), ['📬', '메일을 선택하세요']);
        assert.ok(!t.consoleLines.some((l) => l.type === 'error'), 'a stale failure is not reported');
        assert.equal(droppedLines(t, 'get_mail').length, 1);
      }));
  }

  for (const failing of [false, true]) {
    test(`answers after logout change nothing (${failing ? 'failures' : 'successes'})`, () =>
      withPage({}, async (t) => {
        await t.loginAndList();
        if (failing) {
          for (const command of ['get_mail', 'search_mail', 'get_mail_list', 'get_folders']) {
            await t.setAnswer(command, { err: '연결되지 않음' });
          }
        }
        for (const command of ['get_mail', 'search_mail', 'get_mail_list']) await t.hold(command);
        await t.page.click('.mail-item[data-uid="12"]');
        await t.page.fill('#searchInput', 'x');
        await t.page.press('#searchInput', 'Enter');
        await t.page.click('#refreshBtn');
        await t.until(() => window.__fake.held.length === 1);
        await t.page.click('#logoutBtn');
        await t.until(() => !document.getElementById('loginScreen').classList.contains('hidden'));
        assert.equal(await t.release('get_mail'), true);
        await t.settle();
        // The search and the refresh waited behind the message: their session ended before their turn.
        assert.equal((await t.callsOf('search_mail')).length, 0);
        assert.deepEqual(await view(t), START_VIEW);
        assert.deepEqual(await t.state(), START_STATE);

        // A folder list that comes after the logout draws nothing either.
        await t.hold('get_folders');
        await t.page.fill('#password', 'pw');
        await t.page.click('#loginBtn');
        await t.until(() => window.__fake.held.length === 1);
        await t.page.click('#logoutBtn');
        await t.until(() => !document.getElementById('loginScreen').classList.contains('hidden'));
        assert.equal(await t.release('get_folders'), true);
        await t.until(() => !document.getElementById('loginBtn').disabled);
        await t.settle();
        assert.deepEqual(await view(t), START_VIEW);
        assert.deepEqual(await t.state(), START_STATE);
        assert.equal((await t.callsOf('get_mail_list')).length, 1, 'neither the refresh nor a folder after the logout');
        assert.ok(!t.consoleLines.some((l) => l.type === 'error'), 'stale failures are not reported');
        assert.deepEqual(t.consoleLines.filter((l) => l.type === 'debug').length, 4);
        assert.deepEqual(await t.dialogs(), [
          { type: 'confirm', message: '로그아웃 하시겠습니까?', composeHidden: true },
          { type: 'confirm', message: '로그아웃 하시겠습니까?', composeHidden: true },
        ]);
      }));
  }

  test('dates follow a change of the time zone between two renders', () =>
    withPage({
      timezoneId: null,
      answers: {
        get_mail_list: { ok: [header(1, { date: '2026-03-15T01:30:00Z' }), header(2, { date: '2026-03-15T09:00:00Z' })] },
        get_mail: { ok: detail(1, { date: '2026-03-15T01:30:00Z' }) },
      },
    }, async (t) => {
      const cdp = await t.context.newCDPSession(t.page);
      const setZone = (timezoneId) => cdp.send('Emulation.setTimezoneOverride', { timezoneId });
      const dates = () => t.page.$$eval('#mailList .mail-date', (ds) => ds.map((d) => d.textContent));
      // The clock stands at 10:00 UTC: 19:00 in Seoul, 06:00 in New York (summer time since 8 March).
      await setZone('Asia/Seoul');
      await t.page.reload(); // the page starts in Seoul, as if the zone had always been that one
      await t.loginAndList();
      assert.deepEqual(await dates(), ['오전 10:30', '오후 06:00']);
      await t.openMail(1);
      assert.equal(await t.text('.mail-detail-date'), '2026년 3월 15일 오전 10:30');

      await setZone('America/New_York');
      await t.page.click('#refreshBtn');
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 2
        && document.querySelectorAll('#mailList .mail-item').length === 2);
      assert.deepEqual(await dates(), ['3월 14일', '오전 05:00'], 'the day and the time both in New York');
      await t.page.click('.mail-item[data-uid="1"]');
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'get_mail').length === 2);
      await t.settle();
      assert.equal(await t.text('.mail-detail-date'), '2026년 3월 14일 오후 09:30');
    }));
});

// The fake lends its one mail session as the core does: a mail command sent while another is
// under way is refused at once. The page sends one at a time; what shows in the end is what was
// asked for last, and a refusal of its own making never shows.
describe('one mail command at a time', { concurrency: CONCURRENCY }, () => {
  const refused = async (t) => (await t.calls()).filter((c) => c.refused).map((c) => c.command);
  const errors = (t) => t.consoleLines.filter((l) => l.type === 'error').map((l) => l.text);
  const uids = (t) => t.page.$$eval('#mailList .mail-item', (rs) => rs.map((r) => Number(r.dataset.uid)));
  // Holds the first call of `command`, runs `during`, then lets every answer go as it comes.
  async function whileHeld(t, command, during) {
    await t.hold(command);
    await during.start();
    await t.until(() => window.__fake.held.length === 1);
    await during.then();
    await t.hold(command, false);
    assert.equal(await t.release(command), true);
  }

  test('of messages clicked in a row the last is shown; one clicked between is never asked for', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await whileHeld(t, 'get_mail', {
        start: () => t.page.click('.mail-item[data-uid="12"]'),
        then: async () => {
          await t.page.click('.mail-item[data-uid="11"]');
          await t.page.click('.mail-item[data-uid="10"]');
        },
      });
      await t.until(() => currentMail?.uid === 10 && document.querySelector('.mail-detail-subject')?.textContent === 'Re: Plain');
      await t.settle();
      assert.deepEqual((await t.callsOf('get_mail')).map((c) => c.args.uid), [12, 10]);
      assert.deepEqual(await t.page.$$eval('.mail-item.active', (rs) => rs.map((r) => r.dataset.uid)), ['10']);
      assert.deepEqual(await refused(t), []);
      assert.deepEqual(errors(t), []);
    }));

  const listCases = [
    { name: 'the first list after login', start: (t) => t.login(), lists: ['INBOX', 'Sent'] },
    { name: 'a refresh', before: (t) => t.loginAndList(), start: (t) => t.page.click('#refreshBtn'), lists: ['INBOX', 'INBOX', 'Sent'] },
  ];
  for (const c of listCases) {
    test(`a folder clicked while ${c.name} loads shows its own rows and never a failure`, () =>
      withPage({
        answers: { get_mail_list: { by: 'folder', cases: { INBOX: { ok: INBOX }, Sent: { ok: [header(5, { subject: 'sent 5' })] } }, otherwise: { ok: [] } } },
      }, async (t) => {
        if (c.before) await c.before(t);
        await t.page.evaluate(() => {
          window.__shownFailures = [];
          new MutationObserver(() => {
            const text = document.querySelector('#mailList .empty-state-text')?.textContent;
            if (text && text.startsWith('메일 로드 실패')) window.__shownFailures.push(text);
          }).observe(document.getElementById('mailList'), { childList: true, subtree: true });
        });
        await whileHeld(t, 'get_mail_list', {
          start: () => c.start(t),
          then: () => t.page.click('.folder-item[data-folder="Sent"]'),
        });
        await t.until(() => document.querySelector('#mailList .mail-subject')?.textContent === 'sent 5');
        await t.settle();
        assert.deepEqual(await uids(t), [5]);
        assert.deepEqual(await t.page.$$eval('.folder-item.active', (rs) => rs.map((r) => r.dataset.folder)), ['Sent']);
        assert.deepEqual((await t.callsOf('get_mail_list')).map((call) => call.args.folder), c.lists);
        assert.deepEqual(await t.page.evaluate(() => window.__shownFailures), []);
        assert.deepEqual(await refused(t), []);
      }));
  }

  test('a search typed while a message opens is answered', () =>
    withPage({ answers: { search_mail: { ok: [12, 10] } } }, async (t) => {
      await t.loginAndList();
      await whileHeld(t, 'get_mail', {
        start: () => t.page.click('.mail-item[data-uid="11"]'),
        then: async () => {
          await t.page.fill('#searchInput', 'foo');
          await t.page.press('#searchInput', 'Enter');
        },
      });
      await t.until(() => currentMail?.uid === 11 && document.querySelectorAll('#mailList .mail-item').length === 2);
      await t.settle();
      assert.deepEqual(await uids(t), [12, 10]);
      assert.deepEqual((await t.calls()).slice(3).map((c) => c.command), ['get_mail', 'search_mail']);
      assert.deepEqual(await refused(t), []);
      assert.deepEqual(errors(t), []);
    }));

  test('two searches in a row: the second, typed while the first is under way, filters the folder\'s rows', () =>
    withPage({
      answers: { search_mail: { by: 'query', cases: { foo: { ok: [10, 12] }, bar: { ok: [12, 11] } }, otherwise: { ok: [] } } },
    }, async (t) => {
      await t.loginAndList();
      await whileHeld(t, 'search_mail', {
        start: async () => {
          await t.page.fill('#searchInput', 'foo');
          await t.page.press('#searchInput', 'Enter');
        },
        then: async () => {
          await t.page.fill('#searchInput', 'bar');
          await t.page.press('#searchInput', 'Enter');
        },
      });
      await t.until(() => window.__fake.calls.filter((c) => c.command === 'search_mail').length === 2);
      await t.until(() => document.querySelectorAll('#mailList .mail-item').length === 2
        && document.querySelector('#mailList .mail-item[data-uid="11"]') !== null);
      await t.settle();
      assert.deepEqual(await uids(t), [12, 11]);
      assert.deepEqual((await t.callsOf('search_mail')).map((c) => c.args.query), ['foo', 'bar']);
      assert.deepEqual(await refused(t), []);
      assert.deepEqual(errors(t), []);
    }));

  test('a new session does not wait for the last session\'s answer, which changes nothing when it comes', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await whileHeld(t, 'get_mail_list', {
        start: () => t.page.click('#refreshBtn'),
        then: async () => {
          await t.page.click('#logoutBtn');
          await t.until(() => !document.getElementById('loginScreen').classList.contains('hidden'));
          await t.hold('get_mail_list', false);
          await t.setAnswer('get_mail_list', { ok: [header(7, { subject: 'second 7' })] });
          await t.setAnswer('get_mail', { ok: detail(7) });
          await t.login({ server: 'sample.test', username: 'carol' });
          await t.until(() => !document.getElementById('app').classList.contains('hidden'));
          await t.settle();
          assert.equal((await t.callsOf('get_folders')).length, 2, 'the new folders are asked for at once');
          await t.until(() => document.querySelector('#mailList .mail-subject')?.textContent === 'second 7');
          // The old answer comes while the new session has a command of its own out.
          await t.hold('get_mail');
          await t.page.click('.mail-item[data-uid="7"]');
          await t.until(() => window.__fake.held.length === 2);
        },
      });
      await t.settle();
      assert.deepEqual(await uids(t), [7], 'the old answer draws nothing');
      await t.page.click('#refreshBtn');
      await t.settle();
      assert.deepEqual((await t.calls()).slice(-2).map((c) => c.command), ['get_mail_list', 'get_mail'],
        'nor does it let a command through beside the new session\'s');
      await t.release('get_mail');
      await t.until(() => currentMail?.uid === 7
        && window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 4);
      await t.settle();
      assert.deepEqual(await uids(t), [7]);
      assert.deepEqual(await refused(t), []);
      assert.deepEqual(errors(t), []);
    }));

  test('a send waits for the command that is out, goes before the waiting ones, and keeps its Sent copy', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await whileHeld(t, 'get_mail', {
        start: () => t.page.click('.mail-item[data-uid="12"]'),
        then: async () => {
          await t.page.click('#refreshBtn');
          await t.page.click('#composeBtn');
          await t.page.fill('#composeTo', 'bob@example.test');
          await t.hold('send_mail');
          await t.page.click('#sendMail');
          await t.until(() => isSending === true);
          await t.settle();
          assert.equal((await t.callsOf('send_mail')).length, 0, 'the send waits for the message');
          assert.equal(await t.text('#sendMail'), '발송 중...');
        },
      });
      await t.until(() => window.__fake.held.some((h) => h.command === 'send_mail'));
      await t.settle();
      assert.deepEqual((await t.calls()).slice(3).map((c) => c.command), ['get_mail', 'send_mail'],
        'nothing else goes while the send is out');

      await t.release('send_mail');
      await t.until(() => isSending === false
        && window.__fake.calls.filter((c) => c.command === 'get_mail_list').length === 2);
      const [send] = await t.callsOf('send_mail');
      assert.equal(send.sentCopy, true);
      assert.deepEqual((await t.dialogs()).map((d) => d.message), ['메일을 발송했습니다']);
      assert.deepEqual(await refused(t), []);
      assert.deepEqual(errors(t), []);
    }));
});

describe('compose', { concurrency: CONCURRENCY }, () => {
  test('new message empties the fields; close and cancel keep them; Enter submits nothing', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.page.evaluate(() => { composeTo.value = 'a'; composeCc.value = 'b'; composeSubject.value = 'c'; composeBody.value = 'd'; });
      await t.page.click('#composeBtn');
      const values = () => t.page.evaluate(() => [composeTo.value, composeCc.value, composeSubject.value, composeBody.value]);
      assert.deepEqual(await values(), ['', '', '', '']);
      assert.equal(await t.isHidden('composeModal'), false);
      await t.page.fill('#composeTo', 'x@example.test');
      await t.page.fill('#composeSubject', 'subject');
      for (const field of ['#composeTo', '#composeCc', '#composeSubject']) await t.page.press(field, 'Enter');
      await t.settle();
      assert.equal((await t.callsOf('send_mail')).length, 0);
      for (const button of ['#closeCompose', '#cancelCompose']) {
        await t.page.click(button);
        assert.ok(await t.isHidden('composeModal'), button);
        assert.deepEqual(await values(), ['x@example.test', '', 'subject', '']);
        await t.page.evaluate(() => document.getElementById('composeModal').classList.remove('hidden'));
      }
      await t.page.mouse.click(5, 5);
      await t.page.keyboard.press('Escape');
      assert.equal(await t.isHidden('composeModal'), false, 'neither the veil nor a key closes it');
    }));

  const recipientCases = [
    { to: ' a@example.test , ,b@example.test,', cc: '', want: { to: ['a@example.test', 'b@example.test'], cc: [] } },
    { to: 'a@example.test', cc: ' c@example.test ,c@example.test,, ', want: { to: ['a@example.test'], cc: ['c@example.test', 'c@example.test'] } },
    { to: 'not an address', cc: '', want: { to: ['not an address'], cc: [] } },
    { to: ' , ,, ', cc: 'c@example.test', want: null },
    { to: '', cc: '', want: null },
  ];
  for (const c of recipientCases) {
    test(`recipients: to "${c.to}" cc "${c.cc}"`, () => withPage({}, async (t) => {
      await t.loginAndList();
      await t.page.click('#composeBtn');
      await t.page.evaluate(([to, cc]) => { composeTo.value = to; composeCc.value = cc; }, [c.to, c.cc]);
      await t.page.fill('#composeSubject', '  ');
      await t.page.click('#sendMail');
      await t.until(() => window.__fake.dialogs.length === 1);
      const [alert] = await t.dialogs();
      if (c.want === null) {
        assert.equal(alert.message, '받는 사람을 입력하세요');
        assert.equal((await t.callsOf('send_mail')).length, 0);
        assert.equal(await t.isHidden('composeModal'), false);
        // An email field drops white space at its ends by itself.
        assert.equal(await t.page.inputValue('#composeTo'), c.to.trim());
      } else {
        assert.deepEqual((await t.callsOf('send_mail'))[0].args, { ...c.want, subject: '  ', body: '', isHtml: false });
      }
    }));
  }

  test('one send at a time; success alerts while the dialog shows, then hides it and reloads nothing', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.page.click('#composeBtn');
      await t.page.fill('#composeTo', 'bob@example.test');
      await t.page.fill('#composeSubject', 'hi');
      await t.page.fill('#composeBody', 'body text');
      await t.hold('send_mail');
      await t.page.click('#sendMail');
      await t.until(() => isSending === true);
      assert.equal(await t.text('#sendMail'), '발송 중...');
      assert.equal(await t.page.isDisabled('#sendMail'), true);
      // Even with the button forced back on, the flag refuses a second send.
      await t.page.evaluate(() => { sendMail.disabled = false; sendMail.click(); });
      await t.settle();
      assert.equal((await t.callsOf('send_mail')).length, 1);
      assert.ok(t.consoleLines.some((l) => l.text === '이미 발송 중...'));
      assert.ok(!t.consoleLines.some((l) => l.text.includes('body text')), 'the body is not logged');

      const before = (await t.calls()).length;
      await t.release('send_mail');
      await t.until(() => isSending === false);
      const dialogs = await t.dialogs();
      assert.deepEqual(dialogs.map((d) => [d.message, d.composeHidden]), [['메일을 발송했습니다', false]]);
      assert.ok(await t.isHidden('composeModal'));
      assert.equal(await t.text('#sendMail'), '보내기');
      assert.equal(await t.page.isEnabled('#sendMail'), true);
      assert.equal(await t.page.inputValue('#composeSubject'), 'hi', 'fields stay as they were');
      assert.equal((await t.calls()).length, before, 'nothing is reloaded after a send');
      const lines = t.consoleLines.map((l) => l.text);
      assert.ok(lines.indexOf('메일 발송 성공') >= 0);
    }));

  test('a failed send alerts and leaves the dialog open with its fields', () =>
    withPage({ answers: { send_mail: { err: 'SMTP 인증 실패' } } }, async (t) => {
      await t.loginAndList();
      await t.page.click('#composeBtn');
      await t.page.fill('#composeTo', 'bob@example.test');
      await t.page.fill('#composeBody', 'text');
      await t.page.click('#sendMail');
      await t.until(() => window.__fake.dialogs.length === 1 && isSending === false);
      assert.equal((await t.dialogs())[0].message, '발송 실패: SMTP 인증 실패');
      assert.equal(await t.isHidden('composeModal'), false);
      assert.equal(await t.page.inputValue('#composeTo'), 'bob@example.test');
      assert.equal(await t.page.inputValue('#composeBody'), 'text');
      assert.equal(await t.text('#sendMail'), '보내기');
      assert.equal(await t.page.isEnabled('#sendMail'), true);
      assert.ok(t.consoleLines.some((l) => l.type === 'error' && l.text.startsWith('메일 발송 실패:')));
    }));
});

describe('looks', { concurrency: CONCURRENCY }, () => {
  test('hidden beats every display, also of more specific rules', () =>
    withPage({}, async (t) => {
      const displays = await t.page.evaluate(() => ['#loginScreen', '#app', '#composeModal', '#loginError',
        '.form-group label', '.compose-input label', '.search-box input'].map((selector) => {
        const e = document.querySelector(selector);
        e.classList.add('hidden');
        const hidden = getComputedStyle(e).display;
        e.classList.remove('hidden');
        return [selector, hidden, getComputedStyle(e).display];
      }));
      assert.deepEqual(displays, [
        ['#loginScreen', 'none', 'flex'], ['#app', 'none', 'flex'], ['#composeModal', 'none', 'flex'],
        ['#loginError', 'none', 'block'], ['.form-group label', 'none', 'block'],
        ['.compose-input label', 'none', 'block'], ['.search-box input', 'none', 'inline-block'],
      ]);
    }));

  test('message rows: unread beats active beats the pointer look; the active folder keeps its look', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.openMail(11);
      // Reload with 12 still unread while 11 is open: 11 is active and read; make it unread too.
      await t.setAnswer('get_mail_list', { ok: [header(12, { is_read: false }), header(11, { is_read: false }), header(10)] });
      await t.page.click('#refreshBtn');
      await t.until(() => document.querySelector('.mail-item[data-uid="11"]')?.className === 'mail-item unread active');
      const cases = [
        ['unread and open', '.mail-item[data-uid="11"]', CSS.unread],
        ['unread under the pointer', '.mail-item[data-uid="12"]', CSS.unread],
        ['plain read under the pointer', '.mail-item[data-uid="10"]', CSS.bg],
      ];
      for (const [name, selector, colour] of cases) {
        await t.page.hover(selector);
        assert.equal(await t.settledStyle(selector, 'backgroundColor', colour), colour, name);
      }
      assert.equal(await t.style('.mail-item.unread .mail-subject', 'fontWeight'), '600');

      await t.setAnswer('get_mail_list', { ok: [header(11), header(10)] });
      await t.page.click('#refreshBtn');
      await t.until(() => document.querySelector('.mail-item[data-uid="11"]')?.className === 'mail-item active');
      await t.page.hover('.mail-item[data-uid="11"]');
      assert.equal(await t.settledStyle('.mail-item[data-uid="11"]', 'backgroundColor', CSS.active), CSS.active, 'open read row');

      await t.page.hover('.folder-item.active');
      assert.equal(await t.settledStyle('.folder-item.active', 'backgroundColor', CSS.white15), CSS.white15);
      assert.equal(await t.style('.folder-item.active', 'borderLeftColor'), CSS.primary);
    }));

  test('the dialog lies above everything and its veil takes every click', () =>
    withPage({}, async (t) => {
      await t.loginAndList();
      await t.page.click('#composeBtn');
      await t.page.evaluate(() => document.getElementById('loginScreen').classList.remove('hidden'));
      const hits = await t.page.evaluate(() => {
        const owner = (x, y) => {
          const e = document.elementFromPoint(x, y);
          return e.closest('.modal') ? 'modal' : e.id;
        };
        return {
          corner: owner(5, 5), centre: owner(600, 400),
          z: [getComputedStyle(composeModal).zIndex, getComputedStyle(loginScreen).zIndex],
        };
      });
      assert.deepEqual(hits, { corner: 'composeModal', centre: 'modal', z: ['200', '100'] });
      await t.page.evaluate(() => document.getElementById('loginScreen').classList.add('hidden'));
      const row = await t.page.locator('.folder-item').nth(1).boundingBox();
      await t.page.mouse.click(row.x + 10, row.y + 10);
      await t.settle();
      assert.equal((await t.callsOf('get_mail_list')).length, 1, 'the folder row under the veil got no click');
    }));

  test('exactly four areas scroll; the page never does; the dialog stays within 80 %', () =>
    withPage({
      viewport: { width: 1200, height: 500 },
      answers: {
        get_mail_list: { ok: Array.from({ length: 50 }, (_, i) => header(200 - i)) },
        get_mail: { ok: detail(200, { body_text: 'long\n'.repeat(200) }) },
      },
    }, async (t) => {
      await t.loginAndList();
      const overflow = await t.page.evaluate(() => Object.fromEntries(
        ['body', '.sidebar-header', '.folder-list', '.connection-status', '.header', '.mail-list', '.mail-detail',
          '.modal-header', '.modal-body', '.modal-footer']
          .map((s) => [s, getComputedStyle(document.querySelector(s)).overflowY])));
      assert.deepEqual(overflow, {
        body: 'hidden', '.sidebar-header': 'visible', '.folder-list': 'auto', '.connection-status': 'visible',
        '.header': 'visible', '.mail-list': 'auto', '.mail-detail': 'hidden',
        '.modal-header': 'visible', '.modal-body': 'auto', '.modal-footer': 'visible',
      });
      await t.openMail(200);
      assert.equal(await t.style('.mail-body', 'overflowY'), 'auto');
      const sizes = await t.page.evaluate(() => ({
        listScrolls: mailList.scrollHeight > mailList.clientHeight,
        bodyScrolls: document.querySelector('.mail-body').scrollHeight > document.querySelector('.mail-body').clientHeight,
        headerStays: document.querySelector('.mail-detail-header').getBoundingClientRect().top === document.querySelector('.header').getBoundingClientRect().bottom,
        pageScrolls: document.scrollingElement.scrollHeight > innerHeight,
      }));
      assert.deepEqual(sizes, { listScrolls: true, bodyScrolls: true, headerStays: true, pageScrolls: false });

      await t.page.click('#composeBtn');
      const modal = await t.page.evaluate(() => {
        const m = document.querySelector('.modal').getBoundingClientRect();
        const footer = document.querySelector('.modal-footer').getBoundingClientRect();
        const body = document.querySelector('.modal-body');
        return { height: m.height, footerInside: footer.bottom <= m.bottom + 0.5, bodyScrolls: body.scrollHeight > body.clientHeight };
      });
      assert.ok(modal.height <= 400.5, `dialog height ${modal.height}`);
      assert.deepEqual([modal.footerInside, modal.bodyScrolls], [true, true]);
    }));

  test('disabled buttons, focus looks, the search sign and the cut subject', () =>
    withPage({
      answers: { get_mail_list: { ok: [header(1, { subject: 'very long subject '.repeat(20) })] } },
    }, async (t) => {
      await t.page.focus('#username');
      assert.equal(await t.settledStyle('#username', 'borderTopColor', CSS.primary), CSS.primary, 'login field focus');
      await t.page.evaluate(() => { loginBtn.disabled = true; });
      await t.page.hover('#loginBtn');
      assert.equal(await t.settledStyle('#loginBtn', 'backgroundColor', CSS.muted), CSS.muted);
      assert.equal(await t.style('#loginBtn', 'cursor'), 'not-allowed');
      await t.page.evaluate(() => { loginBtn.disabled = false; });

      await t.loginAndList();
      await t.page.focus('#searchInput');
      assert.equal(await t.settledStyle('#searchInput', 'borderTopColor', CSS.primary), CSS.primary, 'search focus');
      const sign = await t.page.evaluate(() => {
        const s = getComputedStyle(document.querySelector('.search-box'), '::before');
        return [s.content, s.position, s.left];
      });
      assert.deepEqual(sign, ['"🔍"', 'absolute', '12px']);
      const subject = await t.page.evaluate(() => {
        const s = document.querySelector('.mail-subject');
        const cs = getComputedStyle(s);
        return [cs.textOverflow, cs.whiteSpace, s.scrollWidth > s.clientWidth];
      });
      assert.deepEqual(subject, ['ellipsis', 'nowrap', true]);

      await t.page.click('#composeBtn');
      await t.page.focus('#composeTo');
      await t.settle();
      assert.deepEqual([await t.style('#composeTo', 'borderTopColor'), await t.style('#composeTo', 'outlineStyle')],
        [CSS.border, 'none'], 'compose fields show no focus look');
      assert.deepEqual([await t.style('#composeBody', 'height'), await t.style('#composeBody', 'resize')], ['200px', 'vertical']);
      await t.page.evaluate(() => { sendMail.disabled = true; });
      await t.page.hover('#sendMail');
      assert.deepEqual([await t.style('#sendMail', 'backgroundColor'), await t.style('#sendMail', 'cursor')], [CSS.muted, 'not-allowed']);
    }));
});
