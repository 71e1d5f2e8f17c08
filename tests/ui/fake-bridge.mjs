// The fake native side, put into the page before its script runs (addInitScript). It records every
// call and answers from a table of fixtures:
//   answers[command] = { ok: value } | { err: text }                  one answer for every call
//                    | { by: argKey, cases: { [argValue]: answer }, otherwise: answer }
// hold[command] = true keeps the call's promise open until the test calls __fake.release(command).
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
      fake.calls.push({ command, args: clone(args) });
      const rule = fake.pick(command, args);
      const settle = (resolve, reject) => {
        if ('err' in rule) reject(rule.err);
        else resolve(clone(rule.ok));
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
