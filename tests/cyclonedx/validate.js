// Reads a CycloneDX JSON document and prints, as one JSON object, what the CycloneDX library
// makes of it: the schema's verdict for the document's own specVersion (null, or ajv's errors),
// each package URL parsed (or why not) with its canonical form, and each licence expression
// parsed (or why not). tests/sbom.py judges the rest.
//
//   node validate.js FILE
'use strict'
const fs = require('fs')
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library')
const { PackageURL } = require('packageurl-js')
const parseExpression = require('spdx-expression-parse')

function everyComponent (bom) {
  const found = []
  const walk = (component) => {
    if (!component) return
    found.push(component)
    for (const inner of component.components || []) walk(inner)
  }
  walk((bom.metadata || {}).component)
  for (const component of bom.components || []) walk(component)
  return found
}

async function main () {
  const text = fs.readFileSync(process.argv[2], 'utf8')
  const bom = JSON.parse(text)
  const result = { schema: null, purls: [], expressions: [] }
  const version = Object.values(Spec.Version).find((v) => v === bom.specVersion)
  if (version === undefined) {
    result.schema = [`specVersion ${JSON.stringify(bom.specVersion)} is none the library knows`]
  } else {
    result.schema = await new Validation.JsonStrictValidator(version).validate(text)
  }
  for (const component of everyComponent(bom)) {
    if (component.purl !== undefined) {
      try {
        const parsed = PackageURL.fromString(component.purl)
        result.purls.push({
          purl: component.purl,
          canonical: parsed.toString(),
          type: parsed.type,
          namespace: parsed.namespace,
          name: parsed.name,
          version: parsed.version,
          qualifiers: Object.assign({}, parsed.qualifiers)
        })
      } catch (error) {
        result.purls.push({ purl: component.purl, error: String(error.message || error) })
      }
    }
    for (const choice of component.licenses || []) {
      if (choice.expression !== undefined) {
        try {
          parseExpression(choice.expression)
          result.expressions.push({ expression: choice.expression })
        } catch (error) {
          result.expressions.push({ expression: choice.expression, error: String(error.message) })
        }
      }
    }
  }
  process.stdout.write(JSON.stringify(result) + '\n')
}

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`)
  process.exit(2)
})
