#include "record_text.h"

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

}  // namespace rezeze
