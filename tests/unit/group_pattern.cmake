# Group patterns: the linear engine against std::regex, the bounded engine's
# budget, the translation and the nested-quantifier check.
tavrin_unit_test(group_pattern_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_pattern_test.cpp
  LIBS tavrin_group_pattern)
