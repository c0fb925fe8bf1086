// Page entry: wires the subsystems together once the document is parsed.
console.log('Vellora build ' + __BUILD_STAMP__);
