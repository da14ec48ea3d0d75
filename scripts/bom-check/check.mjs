// Checks one release archive's bill of materials, unpacked in DIR:
//   - it is valid CycloneDX 1.6 (the CycloneDX project's own strict JSON
//     schema validator, not the code that wrote it);
//   - every component carried in the programs (linkage "static") names its
//     notices, and each is a non-empty file in the archive;
//   - every program's SHA-256 is that of the file in the archive.
// Usage: node check.mjs BOM DIR
import { readFileSync, statSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { Spec, Validation } from '@cyclonedx/cyclonedx-library';

const [bomPath, dir] = process.argv.slice(2);
if (!bomPath || !dir) {
  console.error('usage: node check.mjs BOM DIR');
  process.exit(2);
}
const text = readFileSync(bomPath, 'utf8');
const problems = [];

const errors = await new Validation.JsonStrictValidator(Spec.Version.v1dot6).validate(text);
if (errors !== null) problems.push('not valid CycloneDX 1.6: ' + JSON.stringify(errors, null, 2));

const bom = JSON.parse(text);
const values = (c, name) => (c.properties ?? []).filter((p) => p.name === name).map((p) => p.value);
let carried = 0;
for (const c of bom.components ?? []) {
  if (values(c, 'vexlor:linkage').includes('static')) {
    carried++;
    const notices = values(c, 'vexlor:notice');
    if (notices.length === 0) problems.push(`${c.name} is carried but names no notice`);
    for (const n of notices) {
      let size = -1;
      try { size = statSync(join(dir, n)).size; } catch { /* reported below */ }
      if (size <= 0) problems.push(`${c.name}: notice ${n} is not in the archive`);
    }
  }
  if (c.type === 'application') {
    for (const path of values(c, 'vexlor:path')) {
      let digest = '(no such file)';
      try { digest = createHash('sha256').update(readFileSync(join(dir, path))).digest('hex'); } catch { /* below */ }
      const listed = (c.hashes ?? []).find((h) => h.alg === 'SHA-256')?.content;
      if (digest !== listed) problems.push(`${path}: SHA-256 ${digest}, the bill of materials says ${listed}`);
    }
  }
}
if (carried === 0) problems.push('no carried component listed');

if (problems.length > 0) {
  for (const p of problems) console.error(`bom-check: ${bomPath}: ${p}`);
  process.exit(1);
}
console.log(`bom-check: ${bomPath}: valid CycloneDX 1.6; ${carried} carried components, each with its notices`);
