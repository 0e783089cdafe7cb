voduzo_add_gtest(rerid_codec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/keyring_test.cpp
  LIBS rerid_codecs)
