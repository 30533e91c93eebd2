// Starts the object store, key-value table and stream stand-ins of the
// cloud client tests on 127.0.0.1 at free ports and prints the ports as
// shell exports, one a line, then "ready". SIGTERM closes them.
//   node --openssl-legacy-provider standins.js DATA_DIR
'use strict'

const fs = require('fs')
const path = require('path')
const S3rver = require('s3rver')
const dynalite = require('dynalite')
const kinesalite = require('kinesalite')

// The CLIs of the table and stream stand-ins read "--port 0" as unset and
// the stream one binds every interface, so both are started here.
function listen (server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => resolve(server.address().port))
  })
}

async function main () {
  const dir = process.argv[2]
  if (!dir) throw new Error('usage: standins.js DATA_DIR')
  fs.mkdirSync(path.join(dir, 's3'), { recursive: true })

  const s3 = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: path.join(dir, 's3'),
    resetOnClose: true
  })
  const s3Address = await s3.run()
  const tables = dynalite({ createTableMs: 50, deleteTableMs: 50, updateTableMs: 50 })
  const tablesPort = await listen(tables)
  const streams = kinesalite({ createStreamMs: 50, deleteStreamMs: 50, updateStreamMs: 50, shardLimit: 100 })
  const streamsPort = await listen(streams)

  process.stdout.write(
    `export AMBRY_TEST_S3_PORT=${s3Address.port}\n` +
    `export AMBRY_TEST_DYNAMODB_PORT=${tablesPort}\n` +
    `export AMBRY_TEST_KINESIS_PORT=${streamsPort}\n` +
    'ready\n')

  const stop = () => {
    let left = 3
    const done = () => { if (--left === 0) process.exit(0) }
    s3.close(done)
    tables.close(done)
    streams.close(done)
    setTimeout(() => process.exit(0), 2000).unref()
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}

main().catch(err => {
  process.stderr.write(`standins: ${err.stack || err}\n`)
  process.exit(1)
})
