# The pieces the next families share: greedy CTC and transducer decoding, the
# single-utterance greedy loop and result, the FastConformer binder, streaming
# and the role tables.
target_sources(auralith PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/decode/ctc_greedy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decode/transducer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decode/greedy_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decode/single_result.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blocks/fastconformer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/streaming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model/context_budget.cpp
)
set(AURALITH_KIT_INCLUDES
  ${CMAKE_CURRENT_LIST_DIR}/decode
  ${CMAKE_CURRENT_LIST_DIR}/blocks
  ${CMAKE_CURRENT_LIST_DIR}/runtime
  ${CMAKE_CURRENT_LIST_DIR}/model)
target_include_directories(auralith PRIVATE ${AURALITH_KIT_INCLUDES})
target_include_directories(auralith_internal INTERFACE ${AURALITH_KIT_INCLUDES})
