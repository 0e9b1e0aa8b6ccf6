# The pieces the next families share: greedy CTC and transducer decoding, the
# single-utterance greedy loop and result, the FastConformer binder, streaming
# and the role tables.
target_sources(auralith PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/runtime/streaming.cpp
)
set(AURALITH_KIT_INCLUDES
  ${CMAKE_CURRENT_LIST_DIR}/decode
  ${CMAKE_CURRENT_LIST_DIR}/blocks
  ${CMAKE_CURRENT_LIST_DIR}/runtime
  ${CMAKE_CURRENT_LIST_DIR}/model)
target_include_directories(auralith PRIVATE ${AURALITH_KIT_INCLUDES})
target_include_directories(auralith_internal INTERFACE ${AURALITH_KIT_INCLUDES})
