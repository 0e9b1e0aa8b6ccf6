# vellicor_embed_assets(TARGET NAME DIR): compiles the files under DIR into TARGET as the asset
# collection NAME (a global `const vellicor::shell::AssetCollection NAME`).
find_program(NODE_EXECUTABLE node REQUIRED)
function(vellicor_embed_assets target name dir)
  if(NOT EXISTS "${dir}/index.html")
    message(FATAL_ERROR "${dir}/index.html not found: build the page first (npm run build)")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(gen "${PROJECT_SOURCE_DIR}/tools/assets/generate.mjs")
  add_custom_command(
    OUTPUT "${out}/${name}.cpp" "${out}/${name}.S" "${out}/${name}.bin"
    COMMAND ${NODE_EXECUTABLE} ${gen} --dist "${dir}" --out "${out}" --name ${name}
    DEPENDS ${files} ${gen} "${PROJECT_SOURCE_DIR}/tools/assets/phash.mjs"
    COMMENT "Embedding ${dir} as ${name}"
    VERBATIM)
  set_source_files_properties("${out}/${name}.S" PROPERTIES OBJECT_DEPENDS "${out}/${name}.bin")
  target_sources(${target} PRIVATE "${out}/${name}.cpp" "${out}/${name}.S")
endfunction()
