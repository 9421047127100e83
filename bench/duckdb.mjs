// Joins CSV relations with DuckDB and writes the result as CSV:
//   node duckdb.mjs FOLDER OUTPUT JOIN R S ...
// JOIN is the SQL join between relations: "NATURAL JOIN" or "CROSS JOIN".
import { DuckDBInstance } from '@duckdb/node-api';

const [folder, output, join, ...names] = process.argv.slice(2);
const db = await DuckDBInstance.create(':memory:');
const connection = await db.connect();
for (const name of names) {
  await connection.run(
    `CREATE TABLE ${name} AS SELECT * FROM read_csv('${folder}/${name}.csv', header = true, all_varchar = true)`);
}
await connection.run(`COPY (SELECT * FROM ${names.join(` ${join} `)}) TO '${output}' (HEADER false)`);
