// Joins CSV relations with DuckDB and writes the result as CSV:
//   node duckdb.mjs FOLDER OUTPUT JOIN R S ...
// JOIN is the SQL join between relations: "NATURAL JOIN" or "CROSS JOIN".
// With DUCKDB_MEMORY (such as "800MB") DuckDB keeps to that memory and
// spills to DUCKDB_TEMP, and the query reads the CSVs itself through views,
// as one would with data larger than memory.
import { DuckDBInstance } from '@duckdb/node-api';

const [folder, output, join, ...names] = process.argv.slice(2);
const db = await DuckDBInstance.create(':memory:');
const connection = await db.connect();
const limited = process.env.DUCKDB_MEMORY;
if (limited) {
  await connection.run(`SET memory_limit = '${limited}'`);
  await connection.run(`SET temp_directory = '${process.env.DUCKDB_TEMP}'`);
}
for (const name of names) {
  await connection.run(
    `CREATE ${limited ? 'VIEW' : 'TABLE'} ${name} AS SELECT * FROM read_csv('${folder}/${name}.csv', header = true, all_varchar = true)`);
}
await connection.run(`COPY (SELECT * FROM ${names.join(` ${join} `)}) TO '${output}' (HEADER false)`);
