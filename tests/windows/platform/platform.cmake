# Tests of the Windows platform layer itself, on the system's own facilities. Included by
# tests/windows/CMakeLists.txt, which defines quillmark_wine_gtest.
quillmark_wine_gtest(win32_platform_test ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp)
