'use strict';
// Runs one measurement of bench/lib/tasks.js in this process and prints its
// result as one line "@bench <json>" (or {"error": ...}).
//   node --expose-gc bench/child.js <task> '<json parameters>'
const tasks = require('./lib/tasks');

async function main() {
  const [name, parameters] = process.argv.slice(2);
  const task = tasks[name];
  if (!task) throw new Error(`unknown task ${name}`);
  return task(JSON.parse(parameters));
}

main().then(
  (result) => console.log(`@bench ${JSON.stringify(result)}`),
  (error) => {
    console.log(`@bench ${JSON.stringify({ error: String(error.message).split('\n')[0] })}`);
    process.exitCode = 1;
  },
);
