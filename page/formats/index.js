// Front door of the formats subsystem.
