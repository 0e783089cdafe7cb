#!/usr/bin/python3
"""Reads a verification statistics file with python3-thrift and the Python code generated from
protocol/rezeze.thrift, and prints each field of the record as name=value, one a line.

    decode_stats.py GEN_PY_DIR STATS_FILE
"""
import sys

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TJSONProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from rezeze.ttypes import LocalCacheVerificationStats  # noqa: E402

FIELDS = ["lastVerificationTime", "lastSuccessfulVerificationTime", "status", "numberOfUsedBytes",
          "numberOfMissingBytes", "localCacheSizeBytes", "localCacheStorageFreeSizePercents",
          "lastVerificationDurationSeconds", "errorMessage", "internalErrorDetails"]

with open(sys.argv[2], "rb") as f:
    data = f.read()
stats = LocalCacheVerificationStats()
stats.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(data)))
for name in FIELDS:
    value = getattr(stats, name)
    if value is None:
        sys.exit("field %s is missing" % name)
    print("%s=%s" % (name, value))
