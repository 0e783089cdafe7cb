// Log-safe texts of the block records. A printed rezeze::Data carries the raw block bytes (up to a
// whole block) and its digest; log lines and journals use these summaries instead. Thread-safe.
#pragma once

#include <string>

#include "rezeze_types.h"

namespace rezeze {

// "Data(volumeId=v, data=<N bytes>, dataLen=L, dataOffset=O, dataHash=<hex>)"
std::string DescribeData(const Data& data);
// "DataList(items=[<DescribeData>, ...])"
std::string DescribeDataList(const DataList& list);

}  // namespace rezeze
