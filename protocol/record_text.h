// Log-safe texts of records. A printed rezeze::Data carries the raw block bytes (up to a whole
// block) and its digest, a printed work item the local cache password and a printed result its whole
// result archive; log lines and journals use these texts instead. Thread-safe.
#pragma once

#include <string>

#include "rezeze_types.h"

namespace rezeze {

// "Data(volumeId=v, data=<N bytes>, dataLen=L, dataOffset=O, dataHash=<hex>)"
std::string DescribeData(const Data& data);
// "DataList(items=[<DescribeData>, ...])"
std::string DescribeDataList(const DataList& list);

// The work item parameter whose value no text shows.
inline constexpr char kLocalCachePasswordParam[] = "--local-cache-password";

// The record's own text form ("WORK_ITEM(job_type=..., job_uuid=..., params={k: v, ...})") with the
// value of kLocalCachePasswordParam shown as "redacted".
std::string DescribeWorkItem(const WORK_ITEM& item);
// The same for all nine fields of a result, in both parameter maps, and stream_data as
// "<N bytes>".
std::string DescribeWorkItemResult(const WORK_ITEM_RESULT& result);

}  // namespace rezeze
