# The compiled-in page: built by the window shell work. For now an empty target.
add_library(tavro_page_assets INTERFACE)
