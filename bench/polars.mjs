// Joins CSV relations with Polars and writes the result as CSV:
//   node polars.mjs FOLDER OUTPUT R S ...
// Every column is read as text; each relation is joined to the result so far
// on the columns they share (inner join), or crossed with it where they share
// none.
import pl from 'nodejs-polars';

const [folder, output, ...names] = process.argv.slice(2);
const read = (name) => pl.readCSV(`${folder}/${name}.csv`, { hasHeader: true, inferSchemaLength: 0 });
let result = read(names[0]);
for (const name of names.slice(1)) {
  const next = read(name);
  const shared = result.columns.filter((column) => next.columns.includes(column));
  result = shared.length > 0 ? result.join(next, { on: shared, how: 'inner' })
                             : result.join(next, { how: 'cross' });
}
result.writeCSV(output, { includeHeader: false });
