// The fake native side, put into the page before its script runs (addInitScript). It records every
// call and answers from a table of fixtures:
//   answers[command] = { ok: value } | { err: text }                  one answer for every call
//                    | { by: argKey, cases: { [argValue]: answer }, otherwise: answer }
// hold[command] = true keeps the call's promise open until the test calls __fake.release(command).
// Like the core, it lends its one mail session to one mail command at a time: while one is under
// way (until its answer, so a held one until it is released), any other is refused at once with
// "연결되지 않음" and recorded with refused: true, as is any before the first connect and after a
// logout. A client comes back only into the session it was lent from: a connect opens a new
// session, which a command of the old one still under way does not hold up. A successful send
// records whether the core would store its Sent copy (sentCopy): only when its session's client
// is in place as the send ends (no command has it out).
// It also records each alert and confirm with the state of the page at that moment, since the page
// is blocked while a dialog shows. Only the top frame gets it: a message's frame must find nothing.
export function installFakeBridge(options) {
  if (window !== window.top) return;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    calls: [],
    answers: options.answers || {},
    hold: {},
    held: [],
    lending: ['get_folders', 'get_mail_list', 'get_mail', 'search_mail', 'mark_as_read', 'move_mail', 'delete_mail'],
    // The core's slot of the mail session: empty while a command has the client out and while no
    // session is open; its generation is advanced by each connect and logout.
    slotEmpty: true,
    session: 0,
    dialogs: [],
    pick(command, args) {
      let rule = fake.answers[command];
      if (rule && rule.by !== undefined) {
        const key = String(args ? args[rule.by] : undefined);
        rule = Object.prototype.hasOwnProperty.call(rule.cases, key) ? rule.cases[key] : rule.otherwise;
      }
      return rule || { err: 'no fixture for ' + command };
    },
    invoke(command, args) {
      const lends = fake.lending.includes(command);
      if (lends && fake.slotEmpty) {
        fake.calls.push({ command, args: clone(args), refused: true });
        return Promise.reject('연결되지 않음');
      }
      const call = { command, args: clone(args) };
      fake.calls.push(call);
      if (lends) fake.slotEmpty = true;
      const session = fake.session;
      const rule = fake.pick(command, args);
      const settle = (resolve, reject) => {
        if (lends && session === fake.session) fake.slotEmpty = false;
        if ('err' in rule) {
          reject(rule.err);
          return;
        }
        if (command === 'connect' || command === 'logout') {
          fake.session += 1;
          fake.slotEmpty = command === 'logout';
        }
        if (command === 'send_mail') call.sentCopy = session === fake.session && !fake.slotEmpty;
        resolve(clone(rule.ok));
      };
      if (fake.hold[command]) {
        return new Promise((resolve, reject) => fake.held.push({ command, go: () => settle(resolve, reject) }));
      }
      return new Promise(settle);
    },
    release(command) {
      const i = fake.held.findIndex((h) => h.command === command);
      if (i < 0) return false;
      const [h] = fake.held.splice(i, 1);
      h.go();
      return true;
    },
  };
  window.__fake = fake;

  const snapshot = () => {
    const modal = document.getElementById('composeModal');
    return { composeHidden: modal ? modal.classList.contains('hidden') : null };
  };
  const realAlert = window.alert.bind(window);
  const realConfirm = window.confirm.bind(window);
  window.alert = (message) => {
    fake.dialogs.push({ type: 'alert', message: String(message), ...snapshot() });
    return realAlert(message);
  };
  window.confirm = (message) => {
    fake.dialogs.push({ type: 'confirm', message: String(message), ...snapshot() });
    return realConfirm(message);
  };

  if (options.form === 'none') return;
  const invoke = (command, args) => fake.invoke(command, args);
  window.__BRIDGE__ = options.form === 'old' ? { invoke } : { core: { invoke } };
}
