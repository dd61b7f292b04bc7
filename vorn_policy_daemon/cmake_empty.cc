// Placeholder so that an area without sources yet still forms a library.
