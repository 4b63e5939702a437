// Placeholder so that a unit without sources still forms a library.
