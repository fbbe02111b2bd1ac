// The package's polkit rule, evaluated as polkitd does (a script that registers functions with
// polkit.addRule) against a fake polkit object: which requests it allows, and that it leaves every
// other one to the rules after it. Usage: node polkit_rule_test.js RULES_FILE
'use strict';
const fs = require('fs');
const vm = require('vm');

const Result = {NO: 'no', YES: 'yes', AUTH_SELF: 'auth_self', AUTH_SELF_KEEP: 'auth_self_keep',
                AUTH_ADMIN: 'auth_admin', AUTH_ADMIN_KEEP: 'auth_admin_keep', NOT_HANDLED: null};
const rules = [];
const polkit = {Result, addRule: (rule) => rules.push(rule), addAdminRule: () => {}, log: () => {}};
vm.runInNewContext(fs.readFileSync(process.argv[2], 'utf8'), {polkit}, {filename: process.argv[2]});

const manage = 'org.freedesktop.systemd1.manage-units';
const unit = 'wardhost-vigil.service';
// [name, action id, details, subject local, subject active, expected]
const cases = [
  ['start by an active local session', manage, {unit, verb: 'start'}, true, true, Result.YES],
  ['stop', manage, {unit, verb: 'stop'}, true, true, undefined],
  ['restart', manage, {unit, verb: 'restart'}, true, true, undefined],
  ['reload', manage, {unit, verb: 'reload'}, true, true, undefined],
  ['another unit', manage, {unit: 'ssh.service', verb: 'start'}, true, true, undefined],
  ['the name without its suffix', manage, {unit: 'wardhost-vigil', verb: 'start'}, true, true, undefined],
  ['a longer name', manage, {unit: 'wardhost-vigil.service.bak', verb: 'start'}, true, true, undefined],
  ['an inactive session', manage, {unit, verb: 'start'}, true, false, undefined],
  ['a remote session', manage, {unit, verb: 'start'}, false, true, undefined],
  ['a remote, inactive session', manage, {unit, verb: 'start'}, false, false, undefined],
  ['enabling the unit file', 'org.freedesktop.systemd1.manage-unit-files', {unit, verb: 'start'}, true, true, undefined],
  ['no details', manage, {}, true, true, undefined],
];

let failed = 0;
if (rules.length !== 1) {
  console.log(`FAIL: the file registers ${rules.length} rules, expected 1`);
  failed++;
}
for (const [name, id, details, local, active, expected] of cases) {
  const action = {id, lookup: (key) => details[key]};
  const subject = {local, active, user: 'someone', pid: 4242, session: 'c1', seat: 'seat0',
                   groups: [], isInGroup: () => false, isInNetGroup: () => false};
  const answers = rules.map((rule) => rule(action, subject));
  const answer = answers.find((a) => a !== undefined);
  if (answer !== expected || (expected === undefined && answers.some((a) => a !== undefined))) {
    console.log(`FAIL: ${name}: got ${answer}, expected ${expected}`);
    failed++;
  }
}
console.log(failed ? `${failed} check(s) failed` : `all ${cases.length} cases answered as expected`);
process.exit(failed ? 1 : 0);
