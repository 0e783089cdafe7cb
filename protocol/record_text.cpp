#include "record_text.h"

#include <thrift/TToString.h>

#include <map>
#include <string_view>

namespace rezeze {

namespace {

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0xF];
  }
  return text;
}

void HideSecrets(std::map<std::string, std::string>& params) {
  auto secret = params.find(kLocalCachePasswordParam);
  if (secret != params.end()) secret->second = "redacted";
}

}  // namespace

std::string DescribeData(const Data& data) {
  return "Data(volumeId=" + data.volumeId + ", data=<" + std::to_string(data.data.size()) +
         " bytes>, dataLen=" + std::to_string(data.dataLen) + ", dataOffset=" +
         std::to_string(data.dataOffset) + ", dataHash=" + Hex(data.dataHash) + ")";
}

std::string DescribeDataList(const DataList& list) {
  std::string text = "DataList(items=[";
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (i) text += ", ";
    text += DescribeData(list.items[i]);
  }
  return text + "])";
}

std::string DescribeWorkItem(const WORK_ITEM& item) {
  WORK_ITEM shown = item;
  HideSecrets(shown.params);
  return apache::thrift::to_string(shown);
}

std::string DescribeWorkItemResult(const WORK_ITEM_RESULT& result) {
  using apache::thrift::to_string;
  std::map<std::string, std::string> params = result.params, resultParams = result.result_params;
  HideSecrets(params);
  HideSecrets(resultParams);
  return "WORK_ITEM_RESULT(job_type=" + to_string(result.job_type) + ", job_uuid=" + result.job_uuid +
         ", params=" + to_string(params) + ", result_code=" + to_string(result.result_code) +
         ", result_params=" + to_string(resultParams) + ", stream_length=" + to_string(result.stream_length) +
         ", stream_data=<" + std::to_string(result.stream_data.size()) + " bytes>, report=" + result.report +
         ", info_msg=" + result.info_msg + ")";
}

}  // namespace rezeze
