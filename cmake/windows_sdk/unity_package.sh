#!/usr/bin/env bash
# Lays out the Unity package of the SDK: the C# binding as the package's
# runtime assembly, the native libraries as its plug-ins with their import
# settings, and the session behaviour as a sample.
#
#   unity_package.sh <folder> <version> <libolv_pirk.dll> <libolv_pirk.so> <checkout>
#
# <folder> is made anew and named as the package (com.olvpirk.sdk). Every
# asset and folder Unity imports gets its .meta file here, with a GUID taken
# from the package name and the asset's path: the same in every build and
# every version, so a project's references to the package's assets survive
# an upgrade, and Unity writes nothing into the package when it imports it.
set -euo pipefail

if [ $# -ne 5 ]; then
  echo "usage: unity_package.sh <folder> <version> <libolv_pirk.dll> <libolv_pirk.so> <checkout>" >&2
  exit 2
fi
out=$1
version=$2
dll=$3
so=$4
root=$5
package=com.olvpirk.sdk

rm -rf "$out"
mkdir -p "$out/Runtime/Plugins/x86_64" "$out/Samples~/PirkSessionBehaviour"

guid() {
  printf '%s' "$package/$1" | md5sum | cut -c1-32
}

# The importer's block that every kind of asset ends with.
trailer() {
  printf '  userData: \n  assetBundleName: \n  assetBundleVariant: \n'
}

meta_folder() {
  {
    printf 'fileFormatVersion: 2\nguid: %s\nfolderAsset: yes\nDefaultImporter:\n  externalObjects: {}\n' "$(guid "$1")"
    trailer
  } >"$out/$1.meta"
}

meta_importer() {  # <path> <importer>
  {
    printf 'fileFormatVersion: 2\nguid: %s\n%s:\n  externalObjects: {}\n' "$(guid "$1")" "$2"
    trailer
  } >"$out/$1.meta"
}

meta_script() {
  {
    printf 'fileFormatVersion: 2\nguid: %s\nMonoImporter:\n  externalObjects: {}\n' "$(guid "$1")"
    printf '  serializedVersion: 2\n  defaultReferences: []\n  executionOrder: 0\n  icon: {instanceID: 0}\n'
    trailer
  } >"$out/$1.meta"
}

# A native plug-in for one platform: <path> <editor OS> <standalone target>.
# Enabled for the editor on that OS and for 64-bit players of that target,
# disabled everywhere else.
meta_plugin() {
  local path=$1 os=$2 target=$3 other
  {
    printf 'fileFormatVersion: 2\nguid: %s\nPluginImporter:\n  externalObjects: {}\n' "$(guid "$path")"
    printf '  serializedVersion: 2\n  iconMap: {}\n  executionOrder: {}\n  defineConstraints: []\n'
    printf '  isPreloaded: 0\n  isOverridable: 0\n  isExplicitlyReferenced: 0\n  validateReferences: 1\n'
    printf '  platformData:\n'
    printf '  - first:\n      Any: \n    second:\n      enabled: 0\n      settings: {}\n'
    printf '  - first:\n      Editor: Editor\n    second:\n      enabled: 1\n      settings:\n'
    printf '        CPU: x86_64\n        DefaultValueInitialized: true\n        OS: %s\n' "$os"
    printf '  - first:\n      Standalone: %s\n    second:\n      enabled: 1\n      settings:\n        CPU: x86_64\n' "$target"
    for other in Linux64 OSXUniversal Win Win64; do
      [ "$other" = "$target" ] && continue
      printf '  - first:\n      Standalone: %s\n    second:\n      enabled: 0\n      settings:\n        CPU: None\n' "$other"
    done
    trailer
  } >"$out/$path.meta"
}

cat >"$out/package.json" <<JSON
{
  "name": "$package",
  "version": "$version",
  "displayName": "libolv_pirk",
  "description": "Reach the remote clients of a game (phones, TVs, web pages) through the local host service: the C# binding of libolv_pirk with its native library for 64-bit Windows and for the editor on Linux.",
  "unity": "2021.3",
  "license": "MIT",
  "author": {
    "name": "The libolv_pirk developers"
  },
  "samples": [
    {
      "displayName": "Session behaviour",
      "description": "A MonoBehaviour that opens the session, dispatches its events every frame and answers the clients' messages.",
      "path": "Samples~/PirkSessionBehaviour"
    }
  ]
}
JSON
meta_importer package.json PackageManifestImporter

cp "$root/LICENSE" "$out/LICENSE.md"
cp "$root/THIRD_PARTY_NOTICES" "$out/THIRD_PARTY_NOTICES.md"
cp "$root/CHANGELOG.md" "$out/CHANGELOG.md"
for text in LICENSE.md THIRD_PARTY_NOTICES.md CHANGELOG.md; do
  meta_importer "$text" TextScriptImporter
done

# The runtime assembly. It needs no unsafe code; it references the engine
# (UnityEngine's AOT attribute marks the callbacks for IL2CPP).
cat >"$out/Runtime/OlvPirk.asmdef" <<'JSON'
{
    "name": "OlvPirk",
    "rootNamespace": "OlvPirk",
    "references": [],
    "includePlatforms": [],
    "excludePlatforms": [],
    "allowUnsafeCode": false,
    "overrideReferences": false,
    "precompiledReferences": [],
    "autoReferenced": true,
    "defineConstraints": [],
    "versionDefines": [],
    "noEngineReferences": false
}
JSON
meta_folder Runtime
meta_importer Runtime/OlvPirk.asmdef AssemblyDefinitionImporter
for source in "$root"/bindings/csharp/OlvPirk/*.cs; do
  name=$(basename "$source")
  cp "$source" "$out/Runtime/$name"
  meta_script "Runtime/$name"
done

meta_folder Runtime/Plugins
meta_folder Runtime/Plugins/x86_64
cp "$dll" "$out/Runtime/Plugins/x86_64/libolv_pirk.dll"
meta_plugin Runtime/Plugins/x86_64/libolv_pirk.dll Windows Win64
cp "$so" "$out/Runtime/Plugins/x86_64/libolv_pirk.so"
meta_plugin Runtime/Plugins/x86_64/libolv_pirk.so Linux Linux64

# Samples~ is not imported until the Package Manager copies a sample into
# the project, which then makes its .meta files.
cp "$root/bindings/csharp/examples/PirkSessionBehaviour.cs" "$out/Samples~/PirkSessionBehaviour/"
