// The library's content is its resources; this file gives the static library an object of its own.
namespace tavix { int qmlResourcesAnchor = 0; }
